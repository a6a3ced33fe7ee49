// Just enough MIME to check what was sent: headers (unfolded, encoded words
// left as they are), multipart bodies split by their boundary, and base64 or
// quoted-printable parts decoded to their bytes.

function splitHead(raw) {
  const i = raw.search(/\r?\n\r?\n/);
  const head = i < 0 ? raw : raw.slice(0, i);
  const body = i < 0 ? '' : raw.slice(i).replace(/^\r?\n\r?\n/, '');
  const headers = {};
  for (const line of head.replace(/\r?\n[ \t]+/g, ' ').split(/\r?\n/)) {
    const m = /^([^:]+):\s*(.*)$/.exec(line);
    if (m) headers[m[1].toLowerCase()] ??= m[2];
  }
  return { headers, body };
}

function decode(body, encoding) {
  const enc = (encoding ?? '').toLowerCase();
  if (enc === 'base64') return Buffer.from(body.replace(/\s+/g, ''), 'base64');
  if (enc === 'quoted-printable') {
    const bytes = body.replace(/=\r?\n/g, '').replace(/=([0-9A-F]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16)));
    return Buffer.from(bytes, 'latin1');
  }
  return Buffer.from(body, 'latin1');
}

/** Every leaf part: { headers, type, filename, bytes, text }. */
export function parseMessage(raw) {
  const top = splitHead(raw);
  const leaves = [];
  const walk = (part) => {
    const type = (part.headers['content-type'] ?? 'text/plain').toLowerCase();
    const b = /boundary="?([^";]+)"?/i.exec(part.headers['content-type'] ?? '');
    if (type.startsWith('multipart/') && b) {
      const chunks = part.body.split(`--${b[1]}`);
      for (const c of chunks.slice(1)) {
        if (c.startsWith('--')) break;
        walk(splitHead(c.replace(/^\r?\n/, '').replace(/\r?\n$/, '')));
      }
      return;
    }
    const bytes = decode(part.body, part.headers['content-transfer-encoding']);
    const fn = /filename\*?="?([^";]+)"?/i.exec(part.headers['content-disposition'] ?? '') ?? /name="?([^";]+)"?/i.exec(part.headers['content-type'] ?? '');
    leaves.push({ headers: part.headers, type: type.split(';')[0].trim(), filename: fn?.[1] ?? null, bytes, text: bytes.toString('utf8') });
  };
  walk(top);
  return { headers: top.headers, parts: leaves };
}
