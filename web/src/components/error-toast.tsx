/** Properties of `ErrorToast`. */
export interface ErrorToastProps {
  /** The line to show; nothing is shown while it is null or empty. */
  readonly message: string | null;
}

/** One line of failure fixed at the bottom centre of the window. The page stays usable. */
export function ErrorToast({ message }: ErrorToastProps) {
  if (!message) return null;
  return (
    <div className="qnl-toast" role="alert">
      {message}
    </div>
  );
}
