// Starts a draft from anywhere (the "写邮件" button, reply, reply all and
// forward in the reader): creates it on the service with its recipients,
// subject, the signature when the user wants it inserted, and the quote.
import { api, type Account, type EmailDetail, type Settings } from '../api';
import { quoteBlock, forwardSubject, replyRecipients, replySubject, type ReplyKind } from '../lib/quote';
import { sessionHeaders } from '../api/session';
import { joinAddresses, parseAddresses } from '../lib/addresses';
import { contactNames } from './names';

/** The account's signature as editor HTML, or '' when it has none. */
export async function signatureHtml(accountId: number): Promise<string> {
  const { signatures } = await api.composeExtras();
  const sig = signatures.find((s) => s.account_id === accountId);
  if (!sig?.content.trim()) return '';
  return (await api.markdown(sig.content)).html.trim();
}

async function openingBody(accountId: number, settings: Settings, quote = ''): Promise<string> {
  const sig = settings.auto_insert_signature ? await signatureHtml(accountId).catch(() => '') : '';
  return `<p></p>${sig}${quote}`;
}

export async function startNewDraft(account: Account, settings: Settings, to = ''): Promise<number> {
  const { draft } = await api.createDraft({ account_id: account.id, mode: 'new', to_addrs: to, body_html: await openingBody(account.id, settings) });
  return draft.id;
}

export async function startAnswer(kind: ReplyKind, m: EmailDetail, settings: Settings): Promise<number> {
  const plain = replyRecipients(kind, m, m.account_email);
  // Addresses the message gave without a name get their contact's name.
  const [to, cc] = await Promise.all([plain.to, plain.cc].map(async (v) => (v ? joinAddresses(await contactNames().fill(parseAddresses(v))) : '')));
  const quote = quoteBlock(kind === 'forward' ? 'forward' : 'reply', m);
  const { draft } = await api.createDraft({
    account_id: m.account_id,
    mode: kind === 'forward' ? 'forward' : 'reply',
    // A forward remembers its message too, to flag it as forwarded once sent;
    // it still starts a new conversation (the service adds no threading headers).
    in_reply_to: m.id,
    to_addrs: to,
    cc_addrs: cc,
    subject: kind === 'forward' ? forwardSubject(m.subject) : replySubject(m.subject),
    body_html: await openingBody(m.account_id, settings, quote),
  });
  if (kind === 'forward' && m.attachments.length) {
    // The original's attachments travel with the forward.
    const files = await Promise.all(
      m.attachments.map(async (a) => {
        const res = await fetch(a.download_url, { headers: sessionHeaders() });
        if (!res.ok) throw new Error(`附件“${a.filename}”无法读取`);
        return new File([await res.blob()], a.filename, { type: a.mime });
      }),
    );
    await api.uploadDraftFiles(draft.id, files);
  }
  return draft.id;
}
