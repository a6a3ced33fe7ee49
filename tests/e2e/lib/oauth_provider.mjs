// A stand-in OAuth provider on loopback for the sign-in tests: an
// authorization page that sends the browser straight back to the redirect URI
// with a code and the state (as a provider does once the user agreed), and an
// HTTPS token endpoint (RFC 6749 section 4.1.3) with the test environment's
// certificate. The code exchange checks the PKCE verifier against the
// challenge the authorization page was given (RFC 7636, S256) and issues an
// access token that the test Dovecot and SMTP sink accept for the address, by
// adding it to the environment's token file.
import { createHash, randomBytes } from 'node:crypto';
import { appendFileSync, readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { join } from 'node:path';

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
const b64url = (buf) => buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

export async function startOAuthProvider(env) {
  const authorizations = [];
  const exchanges = [];
  // code → what the authorization request carried
  const codes = new Map();
  // The address the next token is for (the authorization URL names none).
  let pendingEmail = '';

  const authorize = http.createServer((req, res) => {
    const q = new URL(req.url, 'http://x').searchParams;
    const entry = Object.fromEntries(q);
    authorizations.push(entry);
    if (!q.get('redirect_uri') || !q.get('state')) {
      res.writeHead(400, { 'Content-Type': 'text/plain' });
      res.end('missing redirect_uri or state');
      return;
    }
    const code = `code-${randomBytes(6).toString('hex')}`;
    codes.set(code, entry);
    const back = new URL(q.get('redirect_uri'));
    back.searchParams.set('code', code);
    back.searchParams.set('state', q.get('state'));
    res.writeHead(302, { Location: back.toString() });
    res.end();
  });

  const tokenServer = https.createServer(
    { cert: readFileSync(join(env.dir, 'certs', 'server-chain.crt')), key: readFileSync(join(env.dir, 'certs', 'server.key')) },
    (req, res) => {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        const form = Object.fromEntries(new URLSearchParams(body));
        exchanges.push(form);
        const reply = (status, json) => {
          res.writeHead(status, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(json));
        };
        const auth = codes.get(form.code);
        if (form.grant_type !== 'authorization_code' || !auth) return reply(400, { error: 'invalid_grant' });
        codes.delete(form.code);
        const challenge = b64url(createHash('sha256').update(form.code_verifier ?? '').digest());
        if (auth.code_challenge_method !== 'S256' || challenge !== auth.code_challenge || form.redirect_uri !== auth.redirect_uri) {
          return reply(400, { error: 'invalid_grant', error_description: 'PKCE or redirect_uri mismatch' });
        }
        const access = `ya29.e2e-${randomBytes(8).toString('hex')}`;
        appendFileSync(join(env.dir, 'tokens'), `${access} ${pendingEmail}\n`);
        reply(200, { access_token: access, refresh_token: `r-${randomBytes(8).toString('hex')}`, expires_in: 3600, token_type: 'Bearer' });
      });
    },
  );

  const authPort = await listen(authorize);
  const tokenPort = await listen(tokenServer);
  return {
    authUrl: `http://127.0.0.1:${authPort}/authorize`,
    tokenUrl: `https://127.0.0.1:${tokenPort}/token`,
    authorizations,
    exchanges,
    /** Tokens issued from now on are for this address. */
    issueFor(email) {
      pendingEmail = email;
    },
    async close() {
      await Promise.all([authorize, tokenServer].map((s) => new Promise((r) => { s.closeAllConnections?.(); s.close(r); })));
    },
  };
}
