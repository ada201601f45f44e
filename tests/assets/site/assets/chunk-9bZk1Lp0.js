export function start() { document.body.dataset.ready = "yes"; }
