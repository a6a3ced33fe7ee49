// The loopback mail servers of scripts/testenv.sh, as browser tests reach them:
// scripts/test.sh exports VELMO_TESTENV_DIR (certificates, port base) and
// VELMO_TESTENV_PORT_BASE. A test that needs them and finds them not running
// prints why and ends as skipped (status 0), like the C++ mail server tests
// under VELMO_TESTENV=off.
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    const done = (ok) => {
      s.destroy();
      resolve(ok);
    };
    s.once('connect', () => done(true));
    s.once('error', () => done(false));
    s.setTimeout(2000, () => done(false));
  });
}

/** The running environment, or { why } when it cannot be reached. */
export async function findTestenv() {
  if (process.env.VELMO_TESTENV === 'off') return { why: 'VELMO_TESTENV=off' };
  const dir = process.env.VELMO_TESTENV_DIR;
  if (!dir) return { why: 'VELMO_TESTENV_DIR is not set (run through scripts/test.sh, or start scripts/testenv.sh and export it)' };
  let base = Number.parseInt(process.env.VELMO_TESTENV_PORT_BASE ?? '', 10);
  if (!Number.isFinite(base) && existsSync(join(dir, 'port_base'))) base = Number.parseInt(readFileSync(join(dir, 'port_base'), 'utf8'), 10);
  if (!Number.isFinite(base)) base = 10000;
  const env = {
    dir,
    base,
    imapsPort: base + 993,
    smtpsPort: base + 465,
    submissionPort: base + 587,
    caFile: join(dir, 'certs', 'ca.crt'),
    bundle: join(dir, 'certs', 'bundle.crt'),
  };
  if (!existsSync(env.caFile) || !(await portOpen(env.imapsPort))) {
    return { why: `the test mail servers are not running (state ${dir}, IMAPS port ${env.imapsPort})` };
  }
  return env;
}

/** The environment, or the process ends here as a skipped test. */
export async function requireTestenv(testName) {
  const env = await findTestenv();
  if (env.why) {
    console.log(`skipped: ${testName}: ${env.why}`);
    process.exit(0);
  }
  return env;
}

/** A fresh mailbox: Dovecot lets any new name in with the password "pw-" + name. */
export function newUser(hint) {
  const email = `${hint}-${process.pid.toString(36)}${randomBytes(3).toString('hex')}@velmo.test`;
  return { email, password: `pw-${email}` };
}

export function uniqueToken(prefix = 't') {
  return `${prefix}${randomBytes(4).toString('hex')}`;
}
