// The user's run still going, as a React hook: a window opened while a run goes follows it.
import { useEffect, useState } from "react";
import { findRunningJob } from "./run-control";

/**
 * Asks once, when `userId` is non-empty and `enabled`, whether a run of the user is still
 * going; its job id once found, null until then or when none goes.
 */
export function useRunningJob(userId: string, enabled: boolean): string | null {
  const [jobId, setJobId] = useState<string | null>(null);
  useEffect(() => {
    if (!enabled || userId === "") return;
    const controller = new AbortController();
    void findRunningJob(fetch, userId, controller.signal).then((found) => {
      if (!controller.signal.aborted) setJobId(found);
    });
    return () => controller.abort();
  }, [userId, enabled]);
  return jobId;
}
