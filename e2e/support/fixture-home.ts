// A made-up home folder for the real host commands: a Messages database, note files and
// Mail messages where the host looks for them, plus a private temporary folder for the
// Messages snapshots and a stand-in for the system opener that only records its calls.
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { makeTempRoot, messagesSchema, recordedOpens, writeRecordingOpener, writeUnder } from "./home.mjs";

/** One row of the Messages fixture. */
export interface FixtureMessage {
  readonly text: string;
  /** Sent by the user (default) or received. */
  readonly fromMe?: boolean;
  /** Sender or recipient address (default "+15550100"). */
  readonly handle?: string;
  /** Seconds since 2001-01-01 UTC, stored in nanoseconds as the Messages database does. */
  readonly appleSeconds?: number;
  /** Chat identifier (default "chat-1"). */
  readonly chat?: string;
}

/** One sent Mail message of the fixture. */
export interface FixtureMail {
  readonly subject: string;
  readonly body: string;
  /** RFC 2822 date (default a fixed date). */
  readonly date?: string;
  readonly from?: string;
  readonly to?: string;
}

function sqlText(value: string): string {
  return `'${value.replaceAll("'", "''")}'`;
}

/** A temporary home folder that lives for one test. */
export class FixtureHome {
  /** The folder given to the host as HOME. */
  readonly home: string;
  /** The folder given to the host as TMPDIR (Messages snapshots land here). */
  readonly tmp: string;
  /** Folder put first on PATH: holds the recording stand-in of the system opener. */
  readonly bin: string;
  private readonly root: string;
  private get openedLog(): string {
    return join(this.root, "opened.log");
  }

  constructor() {
    this.root = makeTempRoot("qnl-e2e-");
    this.home = join(this.root, "home");
    this.tmp = join(this.root, "tmp");
    this.bin = join(this.root, "bin");
    for (const dir of [this.home, this.tmp, this.bin]) mkdirSync(dir);
    // The settings command starts the platform opener; here it only writes down its argument.
    for (const opener of ["xdg-open", "open"]) writeRecordingOpener(join(this.bin, opener), this.openedLog);
  }

  /** Absolute path of `relative` inside the home folder. */
  path(relative: string): string {
    return join(this.home, relative);
  }

  /** Writes a file under the home folder, making its folders. Returns its absolute path. */
  writeFile(relative: string, content: string | Buffer): string {
    return writeUnder(this.home, relative, content);
  }

  /** Creates ~/Library/Messages/chat.db holding `messages` (the shared schema, made with the sqlite3 program). */
  messagesDb(messages: readonly FixtureMessage[]): string {
    const path = this.path("Library/Messages/chat.db");
    mkdirSync(dirname(path), { recursive: true });
    rmSync(path, { force: true });
    const handles = new Map<string, number>();
    const chats = new Map<string, number>();
    let sql = messagesSchema();
    messages.forEach((message, index) => {
      const handle = message.handle ?? "+15550100";
      if (!handles.has(handle)) {
        handles.set(handle, handles.size + 1);
        sql += `INSERT INTO handle (ROWID, id) VALUES (${handles.get(handle)}, ${sqlText(handle)});\n`;
      }
      const chat = message.chat ?? "chat-1";
      if (!chats.has(chat)) {
        chats.set(chat, chats.size + 1);
        sql += `INSERT INTO chat (ROWID, guid, chat_identifier) VALUES (${chats.get(chat)}, ${sqlText(`guid-${chat}`)}, ${sqlText(chat)});\n`;
      }
      const rowid = index + 1;
      const date = BigInt(message.appleSeconds ?? 700_000_000 + index * 60) * 1_000_000_000n;
      sql +=
        `INSERT INTO message (ROWID, guid, text, handle_id, service, date, is_from_me) VALUES ` +
        `(${rowid}, 'msg-${rowid}', ${sqlText(message.text)}, ${handles.get(handle)}, 'iMessage', ${date}, ${message.fromMe === false ? 0 : 1});\n` +
        `INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (${chats.get(chat)}, ${rowid}, ${date});\n`;
    });
    execFileSync("sqlite3", [path], { input: sql });
    return path;
  }

  /** Writes note files: `files` maps paths under the home folder (e.g. "Notes/a.md") to text. */
  notes(files: Readonly<Record<string, string>>): string[] {
    return Object.entries(files).map(([relative, text]) => this.writeFile(relative, text));
  }

  /** Writes sent messages as .emlx files of a Mail store (~/Library/Mail/V10/…/Sent Messages.mbox). */
  sentMail(messages: readonly FixtureMail[]): string[] {
    return messages.map((mail, index) => {
      const message =
        `From: ${mail.from ?? "me@example.org"}\r\n` +
        `To: ${mail.to ?? "friend@example.org"}\r\n` +
        `Subject: ${mail.subject}\r\n` +
        `Date: ${mail.date ?? "Tue, 02 Jan 2024 10:00:00 +0100"}\r\n` +
        `Content-Type: text/plain; charset=utf-8\r\n\r\n${mail.body}\r\n`;
      const bytes = Buffer.from(message, "utf8");
      const plist = `<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict></dict></plist>\n`;
      return this.writeFile(
        `Library/Mail/V10/account/Sent Messages.mbox/Messages/${index + 1}.emlx`,
        Buffer.concat([Buffer.from(`${bytes.length}\n`), bytes, Buffer.from(plist)]),
      );
    });
  }

  /**
   * Writes sent messages into a Thunderbird profile laid out as the client does: profiles.ini
   * naming the profile, prefs.js naming the identity's sent folder, and the Local Folders
   * "Sent" mbox (a body line starting with "From " quoted as ">From ") with its index beside.
   */
  thunderbirdSent(messages: readonly FixtureMail[]): string {
    const profile = "e2e0test.default-release";
    this.writeFile(
      ".thunderbird/profiles.ini",
      `[Profile0]\nName=default-release\nIsRelative=1\nPath=${profile}\nDefault=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n`,
    );
    this.writeFile(
      `.thunderbird/${profile}/prefs.js`,
      [
        'user_pref("mail.identity.id1.fcc_folder", "mailbox://nobody@Local%20Folders/Sent");',
        'user_pref("mail.identity.id1.useremail", "me@example.org");',
        'user_pref("mail.server.server1.directory-rel", "[ProfD]Mail/Local Folders");',
        'user_pref("mail.server.server1.hostname", "Local Folders");',
        'user_pref("mail.server.server1.type", "none");',
        "",
      ].join("\n"),
    );
    const mbox = messages
      .map((mail, index) => {
        const message =
          `From: ${mail.from ?? "me@example.org"}\n` +
          `To: ${mail.to ?? "friend@example.org"}\n` +
          `Subject: ${mail.subject}\n` +
          `Date: ${mail.date ?? "Tue, 02 Jan 2024 10:00:00 +0100"}\n` +
          `Message-ID: <e2e-${index + 1}@example.org>\n` +
          "X-Mozilla-Status: 0001\n" +
          `Content-Type: text/plain; charset=utf-8\n\n${mail.body.replace(/^From /gm, ">From ")}\n`;
        return `From - Tue Jan  2 09:00:00 2024\n${message}\n`;
      })
      .join("");
    this.writeFile(`.thunderbird/${profile}/Mail/Local Folders/Sent.msf`, '// <!-- <mdb:mork:z v="1.4"/> -->\n');
    return this.writeFile(`.thunderbird/${profile}/Mail/Local Folders/Sent`, mbox);
  }

  /** Arguments the system opener was started with, oldest first. */
  openedAddresses(): string[] {
    return recordedOpens(this.openedLog);
  }

  /** Environment for one host command: HOME, TMPDIR, QNL_API_URL and the recording opener. */
  environment(backendUrl: string): NodeJS.ProcessEnv {
    return {
      PATH: `${this.bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
      HOME: this.home,
      TMPDIR: this.tmp,
      QNL_API_URL: backendUrl,
      LANG: "C.UTF-8",
    };
  }

  /** Deletes everything the fixture made. */
  remove(): void {
    rmSync(this.root, { recursive: true, force: true });
  }
}
