// Address lists as the compose form handles them: a stored field is one text
// ("Name <a@b>, c@d"), the form shows one chip per address, and pasted text
// may hold many addresses separated by commas, semicolons, line breaks or tabs
// (a comma inside a quoted display name does not separate).

export interface Address {
  name: string;
  email: string;
}

// One or more characters other than "@" and white space, "@", then a domain
// with at least one dot: the service's own test for a valid address.
const VALID = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;

export function isValidAddress(email: string): boolean {
  return VALID.test(email.trim().toLowerCase());
}

/** Splits at separators outside double quotes and angle brackets. */
function pieces(text: string): string[] {
  const out: string[] = [];
  let cur = '';
  let quoted = false;
  let angle = false;
  let escaped = false;
  for (const ch of text) {
    if (escaped) escaped = false;
    else if (ch === '\\' && quoted) escaped = true;
    else if (ch === '"') quoted = !quoted;
    else if (ch === '<' && !quoted) angle = true;
    else if (ch === '>' && !quoted) angle = false;
    if (!quoted && !angle && (ch === ',' || ch === ';' || ch === '，' || ch === '；' || ch === '\n' || ch === '\r' || ch === '\t')) {
      out.push(cur);
      cur = '';
      continue;
    }
    cur += ch;
  }
  out.push(cur);
  return out.map((p) => p.trim()).filter(Boolean);
}

/** One piece: "Name <a@b>", "<a@b>" or a bare address. A name that only
 * repeats the address (some senders write "a@b <a@b>") counts as no name. */
export function parseAddress(piece: string): Address {
  const m = /^(.*)<([^<>]*)>\s*$/.exec(piece.trim());
  if (!m) return { name: '', email: piece.trim().replace(/^mailto:/i, '') };
  const email = m[2].trim();
  let name = m[1].trim();
  const quoted = /^"(.*)"$/.exec(name);
  if (quoted) name = quoted[1].replace(/\\(.)/g, '$1').trim();
  return { name: name.toLowerCase() === email.toLowerCase() ? '' : name, email };
}

/** Every address of a text, each address once (the first spelling stays). */
export function parseAddresses(text: string): Address[] {
  const seen = new Set<string>();
  const out: Address[] = [];
  for (const p of pieces(text)) {
    const a = parseAddress(p);
    if (!a.email) continue;
    const key = a.email.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(a);
  }
  return out;
}

export function formatAddress(a: Address): string {
  if (!a.name) return a.email;
  const name = /[",<>@;]/.test(a.name) ? `"${a.name.replace(/"/g, '')}"` : a.name;
  return `${name} <${a.email}>`;
}

export function joinAddresses(list: Address[]): string {
  return list.map(formatAddress).join(', ');
}

/** Adds addresses not yet in the list (compared without letter case). */
export function mergeAddresses(list: Address[], more: Address[]): Address[] {
  const seen = new Set(list.map((a) => a.email.toLowerCase()));
  const out = [...list];
  for (const a of more) {
    if (seen.has(a.email.toLowerCase())) continue;
    seen.add(a.email.toLowerCase());
    out.push(a);
  }
  return out;
}
