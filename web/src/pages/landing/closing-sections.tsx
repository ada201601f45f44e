// Sections 3 to 6 of the landing page: the folder, privacy, the closer and the footer.
import { MARK_INK } from "../../lib/logo-mark-geometry";
import { DISK_IMAGE_NAME, DISK_IMAGE_PATH } from "../../lib/site-links";
import { START_PATH, useInHost } from "../../lib/window-ways";
import { RevealSection } from "./reveal-section";

const FOLDER = "your_model/";
const FILES = ["adapter.safetensors", "style_profile.json", "manifest.toml", "eval_report.md", "audit.log"];

// Each line of the folder listing fades up 0.1 s after the one before, from 0.2 s.
const lineDelay = (index: number) => ({ animationDelay: `${200 + 100 * index}ms` });

/** Section 3: what the user gets, as a folder listing. */
export function FolderSection() {
  return (
    <RevealSection className="qnl-folder" labelledBy="qnl-folder-title">
      <h2 id="qnl-folder-title" className="qnl-landing-title qnl-fade-up">
        A lab in a folder.
      </h2>
      <p className="qnl-landing-sub qnl-fade-up" style={{ animationDelay: "100ms" }}>
        Yours to export and run anywhere.
      </p>
      <div className="qnl-folder-box qnl-mono">
        <p className="qnl-folder-line" style={lineDelay(0)}>
          {FOLDER}
        </p>
        <ul className="qnl-folder-files" aria-label={`Files in ${FOLDER}`}>
          {FILES.map((file, index) => (
            <li key={file} className="qnl-folder-line" style={lineDelay(index + 1)}>
              {file}
            </li>
          ))}
        </ul>
      </div>
    </RevealSection>
  );
}

/** Section 4: where the writing stays. */
export function PrivacySection() {
  return (
    <RevealSection className="qnl-privacy" labelledBy="qnl-privacy-title">
      <h2 id="qnl-privacy-title" className="qnl-landing-title qnl-fade-up">
        Your writing never leaves your Mac.
      </h2>
      <p className="qnl-landing-sub qnl-fade-up" style={{ animationDelay: "150ms" }}>
        Read locally and trained privately, with every byte in the audit log.
      </p>
    </RevealSection>
  );
}

/** Section 5: the mark and the direct download. */
export function CloserSection() {
  // Inside the window the application is already there: the button leads back into it.
  const inHost = useInHost();
  return (
    <RevealSection className="qnl-closer" labelledBy="qnl-closer-title">
      <svg className="qnl-closer-art" viewBox="0 0 100 100" aria-hidden="true" focusable="false">
        <circle className="qnl-closer-mark" cx="50" cy="50" r="38" fill="none" stroke={MARK_INK} strokeWidth="0.75" />
        <circle className="qnl-closer-dot" cx="50" cy="50" r="3" fill="#DC2626" />
      </svg>
      <h2 id="qnl-closer-title" className="qnl-landing-title qnl-fade-up" style={{ animationDelay: "300ms" }}>
        Make one of your own.
      </h2>
      {inHost ? (
        <a className="qnl-button-primary qnl-closer-download qnl-fade-up" href={START_PATH} style={{ animationDelay: "500ms" }}>
          Back to the app
        </a>
      ) : (
        <a
          className="qnl-button-primary qnl-closer-download qnl-fade-up"
          href={DISK_IMAGE_PATH}
          download={DISK_IMAGE_NAME}
          style={{ animationDelay: "500ms" }}
        >
          Download for Mac
        </a>
      )}
    </RevealSection>
  );
}

/** Section 6: the product name and the information pages. */
export function LandingFooter() {
  return (
    <footer className="qnl-landing-footer">
      <span>The Quenloft</span>
      <nav className="qnl-landing-footer-links" aria-label="Information">
        <a href="/privacy">Privacy</a>
        <a href="/terms">Terms</a>
        <a href="/contact">Contact</a>
      </nav>
    </footer>
  );
}
