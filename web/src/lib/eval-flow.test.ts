import { describe, expect, it } from "vitest";
import {
  editedJudgment,
  firstMeetingUrl,
  INITIAL_EVAL_STATE,
  judgment,
  loadErrorLead,
  MAX_EDITED_BYTES,
  progressText,
  readPrompts,
  reduceEval,
  type EvalAction,
  type EvalState,
} from "./eval-flow";

const prompt = (id: unknown) => ({ id, situation: `s${String(id)}`, response: `r${String(id)}` });
const run = (actions: EvalAction[], from: EvalState = INITIAL_EVAL_STATE) => actions.reduce(reduceEval, from);

describe("the eval reducer", () => {
  it("walks three prompts, hides the reasons on each advance, and leaves after the third", () => {
    let state = run([{ type: "loaded", prompts: [prompt(1), prompt(2), prompt(3)] }]);
    const seen: string[] = [progressText(state.index, 3)];
    state = run([{ type: "notQuite" }], state);
    expect(state.reasonsShown).toBe(true);
    state = run([{ type: "judged" }], state);
    expect(state.reasonsShown).toBe(false);
    seen.push(progressText(state.index, 3));
    state = run([{ type: "judged" }], state);
    seen.push(progressText(state.index, 3));
    expect(seen).toEqual(["1 of 3", "2 of 3", "3 of 3"]);
    expect(state.leaving).toBe(false);
    state = run([{ type: "judged" }], state);
    expect(state).toMatchObject({ index: 2, leaving: true });
    expect(run([{ type: "judged" }], state)).toBe(state);
  });

  it("editing opens in place, closes on cancel or the next prompt, and not while leaving", () => {
    let state = run([{ type: "loaded", prompts: [prompt(1), prompt(2)] }, { type: "edit" }]);
    expect(state.editing).toBe(true);
    expect(run([{ type: "cancelEdit" }], state).editing).toBe(false);
    state = run([{ type: "judged" }], state);
    expect(state).toMatchObject({ index: 1, editing: false });
    state = run([{ type: "judged" }, { type: "edit" }], state);
    expect(state).toMatchObject({ leaving: true, editing: false });
  });

  it("an empty list leaves at once; a failure is the error view", () => {
    expect(run([{ type: "loaded", prompts: [] }])).toMatchObject({ prompts: [], leaving: true });
    expect(run([{ type: "failed", message: "HTTP 502" }])).toEqual({ ...INITIAL_EVAL_STATE, error: "HTTP 502" });
  });
});

describe("reading the prompts", () => {
  const cases: [name: string, body: unknown, prompts: unknown][] = [
    ["ids pass through unchanged", { prompts: [{ id: 7, situation: "a", response: "b" }, { id: "p2", situation: "c", response: "d" }] }, [
      { id: 7, situation: "a", response: "b" },
      { id: "p2", situation: "c", response: "d" },
    ]],
    ["odd entries", { prompts: [null, { id: 1, situation: 5 }] }, [{ id: 1, situation: "", response: "" }]],
    ["no list", { items: [] }, null],
    ["not an object", "[]", null],
  ];
  it.each(cases)("%s", (_name, body, prompts) => {
    expect(readPrompts(body)).toEqual(prompts);
  });
});

describe("judgments and texts", () => {
  it("sends a reason only when one was chosen", () => {
    expect(JSON.stringify(judgment(3, "reject"))).toBe('{"promptId":3,"verdict":"reject"}');
    expect(JSON.stringify(judgment("a", "reject", "wrong tone"))).toBe('{"promptId":"a","verdict":"reject","reason":"wrong tone"}');
    expect(JSON.stringify(judgment(3, "edit"))).toBe('{"promptId":3,"verdict":"edit"}');
  });

  it("sends the user's version beside the unchanged body, only when there is one to send", () => {
    expect(JSON.stringify(editedJudgment(3, "  mine, really \n", "theirs"))).toBe('{"promptId":3,"verdict":"edit","edited":"mine, really"}');
    const cases: [name: string, draft: string][] = [
      ["blank", " \n "],
      ["unchanged", " theirs "],
      ["too long in bytes", "é".repeat(MAX_EDITED_BYTES / 2 + 1)],
    ];
    for (const [name, draft] of cases) expect(editedJudgment(3, draft, "theirs"), name).toBeNull();
    expect(editedJudgment(3, "é".repeat(MAX_EDITED_BYTES / 2), "theirs")).not.toBeNull();
  });

  it("words the load error and the next address", () => {
    expect(loadErrorLead("Failed to fetch") + "./scripts/dev.sh.").toBe(
      "Couldn't load eval prompts: Failed to fetch. The backend may be down — check ./scripts/dev.sh.",
    );
    expect(firstMeetingUrl("ana b")).toBe("/first-meeting?user=ana%20b");
  });
});
