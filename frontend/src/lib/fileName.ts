// The name a downloaded message is saved under: its subject, without the
// characters file systems refuse, kept short, never empty.

const UNSAFE = /[\\/:*?"<>|\u0000-\u001f\u007f]+/g;

export function emlFileName(subject: string | null | undefined): string {
  const base = (subject ?? '').replace(UNSAFE, '_').replace(/\s+/g, ' ').trim().replace(/^\.+/, '');
  const short = [...base].slice(0, 80).join('').trim();
  return `${short || '邮件'}.eml`;
}
