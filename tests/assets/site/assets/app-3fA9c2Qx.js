import("./chunk-9bZk1Lp0.js").then((m) => m.start());
