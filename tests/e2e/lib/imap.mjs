// A small IMAP client for seeding and checking mailboxes on the test Dovecot:
// what the browser did must be visible on the server, not only in the page.
// Commands are pipelined (APPEND uses LITERAL+), answers matched by tag.
import { readFileSync } from 'node:fs';
import tls from 'node:tls';

function quote(s) {
  return `"${String(s).replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

/** A mailbox name in IMAP's modified UTF-7 (RFC 3501 5.1.3). */
export function mailboxName(name) {
  return name.replace(/&/g, '&-').replace(/[^\x20-\x7e]+/g, (run) => {
    const utf16 = Buffer.alloc(run.length * 2);
    for (let i = 0; i < run.length; i++) utf16.writeUInt16BE(run.charCodeAt(i), i * 2);
    return `&${utf16.toString('base64').replace(/=+$/, '').replace(/\//g, ',')}-`;
  });
}

const box = (name) => quote(mailboxName(name));

export class Imap {
  static async connect(env, user) {
    const socket = tls.connect({ host: '127.0.0.1', port: env.imapsPort, ca: readFileSync(env.caFile), servername: 'localhost' });
    await new Promise((resolve, reject) => {
      socket.once('secureConnect', resolve);
      socket.once('error', reject);
    });
    const c = new Imap(socket);
    await c.greeting;
    await c.run(`LOGIN ${quote(user.email)} ${quote(user.password)}`);
    return c;
  }

  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.pending = new Map();
    this.next = 0;
    this.greeting = new Promise((resolve) => {
      this.onGreeting = resolve;
    });
    socket.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      this.drain();
    });
    socket.on('error', (err) => this.failAll(err));
    socket.on('close', () => this.failAll(new Error('IMAP connection closed')));
  }

  failAll(err) {
    for (const p of this.pending.values()) p.reject(err);
    this.pending.clear();
  }

  // Splits the buffer into response lines, literals inlined.
  drain() {
    for (;;) {
      let end = 0;
      let line = '';
      for (;;) {
        const i = this.buf.indexOf('\r\n', end);
        if (i < 0) return;
        const part = this.buf.subarray(end, i).toString('utf8');
        const m = /\{(\d+)\}$/.exec(part);
        if (!m) {
          line += part;
          end = i + 2;
          break;
        }
        const n = Number(m[1]);
        if (this.buf.length < i + 2 + n) return;
        line += part + this.buf.subarray(i + 2, i + 2 + n).toString('utf8');
        end = i + 2 + n;
      }
      this.buf = this.buf.subarray(end);
      this.dispatch(line);
    }
  }

  dispatch(line) {
    if (this.onGreeting) {
      this.onGreeting(line);
      this.onGreeting = null;
      return;
    }
    const m = /^(\S+) (OK|NO|BAD)\b/.exec(line);
    if (m && this.pending.has(m[1])) {
      const p = this.pending.get(m[1]);
      this.pending.delete(m[1]);
      if (m[2] === 'OK') p.resolve(p.untagged);
      else p.reject(new Error(`IMAP ${p.command.slice(0, 80)}: ${line}`));
      return;
    }
    const first = this.pending.values().next().value;
    if (first) first.untagged.push(line);
  }

  /** Sends a command (literals already inlined); resolves with its untagged lines. */
  run(command) {
    const tag = `v${++this.next}`;
    return new Promise((resolve, reject) => {
      this.pending.set(tag, { resolve, reject, untagged: [], command });
      this.socket.write(`${tag} ${command}\r\n`);
    });
  }

  append(folder, raw, flags = []) {
    const data = Buffer.from(raw.replace(/\r?\n/g, '\r\n'), 'utf8');
    const tag = `v${++this.next}`;
    return new Promise((resolve, reject) => {
      this.pending.set(tag, { resolve, reject, untagged: [], command: `APPEND ${folder}` });
      this.socket.write(`${tag} APPEND ${box(folder)} (${flags.join(' ')}) {${data.length}+}\r\n`);
      this.socket.write(data);
      this.socket.write('\r\n');
    });
  }

  /** Appends many messages, pipelined in batches. */
  async appendAll(folder, raws, batch = 200) {
    for (let i = 0; i < raws.length; i += batch) {
      await Promise.all(raws.slice(i, i + batch).map((r) => this.append(folder, r)));
    }
  }

  create(folder) {
    return this.run(`CREATE ${box(folder)}`);
  }

  async folders() {
    const lines = await this.run('LIST "" "*"');
    return lines
      .map((l) => /^\* LIST \([^)]*\) (?:"[^"]*"|NIL) (.+)$/.exec(l)?.[1])
      .filter(Boolean)
      .map((n) => (n.startsWith('"') ? n.slice(1, -1).replace(/\\(.)/g, '$1') : n));
  }

  /** UIDs in `folder` whose subject contains `text`. */
  async search(folder, text) {
    await this.run(`EXAMINE ${box(folder)}`);
    const lines = await this.run(`UID SEARCH SUBJECT ${quote(text)}`);
    const hit = lines.find((l) => l.startsWith('* SEARCH'));
    return hit ? hit.slice(8).trim().split(/\s+/).filter(Boolean).map(Number) : [];
  }

  /** Flags of the first message in `folder` whose subject contains `text`, or null. */
  async flags(folder, text) {
    const [uid] = await this.search(folder, text);
    if (uid === undefined) return null;
    const lines = await this.run(`UID FETCH ${uid} (FLAGS)`);
    const m = lines.map((l) => /FLAGS \(([^)]*)\)/.exec(l)).find(Boolean);
    return m ? m[1].split(/\s+/).filter(Boolean) : [];
  }

  /** The whole stored message of the first one in `folder` whose subject contains `text`, or null. */
  async raw(folder, text) {
    const [uid] = await this.search(folder, text);
    if (uid === undefined) return null;
    const lines = await this.run(`UID FETCH ${uid} (BODY.PEEK[])`);
    for (const l of lines) {
      const m = /BODY\[\] \{(\d+)\}([\s\S]*)$/.exec(l);
      if (m) return Buffer.from(m[2], 'utf8').subarray(0, Number(m[1])).toString('utf8');
    }
    return null;
  }

  /** Messages in `folder` now (opened afresh: STATUS would answer from this session's view of it). */
  async count(folder) {
    const lines = await this.run(`EXAMINE ${box(folder)}`);
    const m = lines.map((l) => /^\* (\d+) EXISTS/.exec(l)).find(Boolean);
    return m ? Number(m[1]) : 0;
  }

  async close() {
    try {
      await this.run('LOGOUT');
    } catch {
      // closing anyway
    }
    this.socket.destroy();
  }
}

/** A message as a mail server stores it. */
export function message({ from = 'Sender <sender@velmo.test>', to = 'me@velmo.test', subject, date = new Date(), text = '', html, id, headers = [] }) {
  const mid = id ?? `<${Math.random().toString(36).slice(2)}.${Date.now()}@velmo.test>`;
  const head = [
    `From: ${from}`,
    `To: ${to}`,
    `Subject: =?UTF-8?B?${Buffer.from(subject, 'utf8').toString('base64')}?=`,
    `Date: ${date.toUTCString().replace('GMT', '+0000')}`,
    `Message-ID: ${mid}`,
    'MIME-Version: 1.0',
    ...headers,
  ];
  const body = html ?? text;
  head.push(`Content-Type: ${html ? 'text/html' : 'text/plain'}; charset=utf-8`, 'Content-Transfer-Encoding: base64');
  const b64 = Buffer.from(body, 'utf8').toString('base64').replace(/.{76}/g, '$&\r\n');
  return `${head.join('\r\n')}\r\n\r\n${b64}\r\n`;
}
