// @vitest-environment jsdom
// "Which one is you?": the likely name chosen and focused, no answer without a name, and
// Escape or Cancel answering null.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { MeQuestion } from "../../lib/chat-exports";
import { render } from "../../testing/dom";
import { WhoIsMeDialog } from "./who-is-me";

const candidates = [
  { name: "Cy", messages: 30, chats: 1 },
  { name: "Ann Example", messages: 16, chats: 3 },
  { name: "Bob", messages: 1, chats: 1 },
];

async function open(question: MeQuestion) {
  const answers: (string | null)[] = [];
  const view = await render(<WhoIsMeDialog question={question} onAnswer={(name) => answers.push(name)} />);
  const radios = [...view.container.querySelectorAll<HTMLInputElement>("input[type=radio]")];
  const submit = view.container.querySelector<HTMLButtonElement>("button[type=submit]")!;
  const cancel = [...view.container.querySelectorAll("button")].find((b) => b.textContent === "Cancel")!;
  return { view, answers, radios, submit, cancel };
}

describe("WhoIsMeDialog", () => {
  it("lists the names with their counts, the preselected one checked and focused", async () => {
    const { view, answers, radios, submit } = await open({ candidates, preselected: "Ann Example", chats: 3 });
    expect([...view.container.querySelectorAll(".qnl-who-name")].map((n) => n.textContent)).toEqual([
      "Cy30 messages",
      "Ann Example16 messages",
      "Bob1 message",
    ]);
    expect(radios.map((r) => r.checked)).toEqual([false, true, false]);
    expect(document.activeElement).toBe(radios[1]);
    await act(async () => submit.click());
    expect(answers).toEqual(["Ann Example"]);
    await view.unmount();
  });

  it("without a likely name there is no answer until one is chosen", async () => {
    const { view, answers, radios, submit } = await open({ candidates, preselected: null, chats: 2 });
    expect(radios.every((r) => !r.checked)).toBe(true);
    expect(submit.disabled).toBe(true);
    await act(async () => radios[2]!.click());
    expect(submit.disabled).toBe(false);
    await act(async () => submit.click());
    expect(answers).toEqual(["Bob"]);
    await view.unmount();
  });

  it("Cancel and Escape answer null", async () => {
    const { view, answers, cancel } = await open({ candidates, preselected: "Ann Example", chats: 3 });
    await act(async () => cancel.click());
    await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(answers).toEqual([null, null]);
    await view.unmount();
  });
});
