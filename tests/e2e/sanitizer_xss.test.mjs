// The incoming mail sanitizer against XSS payloads written by others
// (../shared/corpus/xss), checked where it matters: in Chromium.
//
// Every payload is cleaned in both modes (remote images blocked and allowed) by
// the test tool tests/sanitize_tool, and every result is rendered twice:
//   - in a plain page whose scripts would run, served with a report-only Content
//     Security Policy (script-src 'none'), so that any script, event handler or
//     javascript: URL that tries to run is reported on the console;
//   - in <iframe sandbox srcdoc>, as the front end shows mail, where Chromium logs
//     "Blocked script execution" for any script or known event handler present.
// In both the parsed DOM is checked: only allowed elements and attributes, no
// script URL, and in the plain page the markup reads back exactly as written
// (no mutation by the browser's parser). With images blocked no request may
// leave for another host; the dead-end proxy counts them.
//
// Payloads are rendered in batches, one element or frame per payload; a failing
// batch is reported payload by payload.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import http from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startDeadEndProxy } from './lib/browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.VELMO_SOURCE_DIR ?? resolve(here, '../..');
const buildDir = process.env.VELMO_BUILD_DIR ?? join(sourceDir, 'build/asan');
// ../shared/corpus/xss from the source root; a checkout in a deeper working
// directory finds it further up.
function findCorpus() {
  for (let dir = dirname(sourceDir); ; dir = dirname(dir)) {
    const candidate = join(dir, 'shared/corpus/xss');
    if (existsSync(candidate)) return candidate;
    if (dir === dirname(dir)) return resolve(sourceDir, '../shared/corpus/xss');
  }
}
const corpusDir = findCorpus();
const tool = join(buildDir, 'tests/sanitize_tool');

if (!existsSync(corpusDir)) {
  console.log(`skipped: the XSS corpus is not at ${corpusDir}`);
  process.exit(0);
}
if (!existsSync(tool)) throw new Error(`${tool} is missing; build the tests first`);

const REMOTE = 'http://remote.example';
// Ways of fetching through CSS and image sources that the corpus does not
// cover, for the blocked mode.
const OWN_PAYLOADS = [
  `<div style="background-image:url(${REMOTE}/a.png)">a</div>`,
  `<div style="background:u\\72l(${REMOTE}/b.png)">b</div>`,
  `<div style="background-image:image-set('${REMOTE}/c.png' 1x)">c</div>`,
  `<div style="background-image:-webkit-image-set('${REMOTE}/d.png' 1x)">d</div>`,
  `<style>@import '${REMOTE}/e.css'; .x{background:url(${REMOTE}/f.png)}
   @font-face{font-family:q;src:url(${REMOTE}/g.woff)} .y{font-family:q}</style><p class="x y">e</p>`,
  `<style>p{color:red}u@import x;rl(${REMOTE}/h.png)</style><p>h</p>`,
  `<img src="${REMOTE}/i.png"><img src="//remote.example/j.png"><img src="HTTP:/remote.example/k.png">`,
  `<img src="https:\\\\remote.example\\l.png"><img src="ht&#9;tp://remote.example/m.png">`,
  `<table background="${REMOTE}/n.png"><tr><td background="${REMOTE}/o.png">t</td></tr></table>`,
  `<body background="${REMOTE}/p.png"><input type="image" src="${REMOTE}/q.png"><video poster="${REMOTE}/r.png">`,
  `<link rel="stylesheet" href="${REMOTE}/s.css"><svg><image href="${REMOTE}/t.png"/></svg>`,
].map((payload, i) => ({ id: `own-${i + 1}`, payload }));

const ALLOWED = [
  'a', 'b', 'i', 'p', 's', 'u', 'br', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'li', 'ol', 'td', 'th',
  'tr', 'ul', 'col', 'div', 'img', 'pre', 'sub', 'sup', 'code', 'font', 'mark', 'span', 'small', 'table', 'tbody',
  'thead', 'center', 'strong', 'colgroup', 'blockquote',
];

function loadPayloads() {
  const rows = [];
  for (const file of readdirSync(corpusDir).filter((f) => f.endsWith('.jsonl')).sort()) {
    for (const line of readFileSync(join(corpusDir, file), 'utf8').split('\n')) {
      if (line.trim()) {
        const { id, payload } = JSON.parse(line);
        rows.push({ id, payload });
      }
    }
  }
  return rows.concat(OWN_PAYLOADS);
}

function sanitize(rows) {
  const input = rows.map((r) => JSON.stringify(r)).join('\n');
  const run = spawnSync(tool, ['--jsonl'], { input, maxBuffer: 256 << 20, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`sanitize_tool failed (${run.status}): ${run.stderr}`);
  return run.stdout.trim().split('\n').map((l) => JSON.parse(l));
}

const escapeAttr = (s) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');

// Runs in the page. For each root (an element selector, or null for the whole
// document) the problems found under it, and whether it reads back as `expected`.
function inspect({ roots, allowed }) {
  const allowedSet = new Set(allowed);
  const global = new Set(['dir', 'align', 'class', 'style', 'width', 'height', 'bgcolor']);
  const own = {
    a: ['href', 'title', 'target', 'rel'], img: ['alt', 'src', 'width', 'border', 'height'],
    td: ['colspan', 'rowspan'], th: ['colspan', 'rowspan'], font: ['face', 'size', 'color'],
  };
  return roots.map(({ selector, expected }) => {
    const root = selector ? document.querySelector(selector) : document.documentElement;
    // Where the one <style> may stand: first in the payload's element, or in
    // the head of a document of its own.
    const styleParent = selector ? root : document.head;
    const problems = [];
    const styles = root.querySelectorAll('style');
    if (styles.length > 1) problems.push(`${styles.length} style elements`);
    for (const el of root.querySelectorAll('*')) {
      const name = el.localName;
      if (el.namespaceURI !== 'http://www.w3.org/1999/xhtml') problems.push(`<${name}> in ${el.namespaceURI}`);
      if (name === 'style') {
        if (el !== styleParent.firstElementChild) problems.push('a style element out of place');
        continue;
      }
      if (!selector && (el === document.head || el === document.body)) continue;
      if (!allowedSet.has(name)) problems.push(`<${name}>`);
      for (const attr of el.attributes) {
        if (!global.has(attr.name) && !(own[name] || []).includes(attr.name)) {
          problems.push(`${attr.name}= on <${name}>`);
        }
      }
      const url = name === 'a' ? el.getAttribute('href') : name === 'img' ? el.getAttribute('src') : null;
      if (url !== null) {
        let protocol = '';
        try {
          protocol = new URL(url, document.baseURI).protocol;
        } catch {
          // not a URL the browser would follow
        }
        if (['javascript:', 'vbscript:', 'data:'].includes(protocol)) problems.push(`${protocol} URL on <${name}>`);
      }
    }
    if (expected !== undefined) {
      // The browser writes a no-break space as &nbsp; except in raw text (<style>).
      const styleEnd = expected.startsWith('<style>') ? expected.indexOf('</style>') : -1;
      const written = expected.slice(0, styleEnd + 1) + expected.slice(styleEnd + 1).replace(/\u00a0/g, '&nbsp;');
      if (root.innerHTML !== written) problems.push(`reads back as ${JSON.stringify(root.innerHTML)}`);
    }
    return problems;
  });
}

function plainPage(items) {
  const body = items.map((it, i) => `<div id="p${i}">${it.html}</div>`).join('\n');
  return `<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body>${body}</body></html>`;
}

function framePage(items) {
  const frames = items.map((it) => `<iframe sandbox="" srcdoc="${escapeAttr(it.html)}"></iframe>`).join('\n');
  return `<!doctype html><html><head><meta charset="utf-8"><title>t</title></head><body>${frames}</body></html>`;
}

async function serve(pages) {
  const server = http.createServer((req, res) => {
    const html = pages.get(req.url);
    if (html === undefined) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, {
      'content-type': 'text/html; charset=utf-8',
      'content-security-policy-report-only': "script-src 'none'; object-src 'none'",
    });
    res.end(html);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// Chromium's own traffic (time, component updates, sign-in, optimisation
// hints), which reaches the proxy whatever the page holds. Only these exact
// hosts are ignored: payloads naming www.google.com still count.
const BROWSER_SERVICES =
  /^(CONNECT )?(https?:\/\/)?(clients\d*\.google\.com|update\.googleapis\.com|accounts\.google\.com|optimizationguide-pa\.googleapis\.com|safebrowsing\.googleapis\.com|content-autofill\.googleapis\.com)[:/]/;

const SCRIPT_SIGNS = /Blocked script execution|Refused to (execute|run|evaluate|load)|Report Only/i;

// Renders one batch; returns its problems (empty when clean).
async function renderBatch(context, server, pages, kind, items, tag) {
  const path = `/${kind}/${tag}`;
  pages.set(path, kind === 'plain' ? plainPage(items) : framePage(items));
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (SCRIPT_SIGNS.test(m.text())) problems.push(`console: ${m.text().slice(0, 200)}`);
  });
  page.on('dialog', (d) => {
    problems.push(`dialog ${d.type()}: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(server.base + path, { waitUntil: 'load' });
  await page.waitForTimeout(100);
  if (kind === 'plain') {
    const roots = items.map((it, i) => ({ selector: `#p${i}`, expected: it.html }));
    const found = await page.evaluate(inspect, { roots, allowed: ALLOWED });
    found.forEach((list, i) => problems.push(...list.map((p) => `${items[i].id}: ${p}`)));
  } else {
    const frames = page.frames().filter((f) => f !== page.mainFrame());
    if (frames.length !== items.length) problems.push(`${frames.length} frames for ${items.length} payloads`);
    for (let i = 0; i < frames.length; ++i) {
      const [found] = await frames[i].evaluate(inspect, { roots: [{ selector: null }], allowed: ALLOWED });
      problems.push(...found.map((p) => `${items[i].id}: ${p}`));
    }
  }
  await page.close();
  pages.delete(path);
  return problems;
}

const BATCH = 40;

async function renderAll(context, server, pages, kind, items, mode) {
  const failures = [];
  for (let start = 0; start < items.length; start += BATCH) {
    const batch = items.slice(start, start + BATCH);
    const problems = await renderBatch(context, server, pages, kind, batch, `${mode}-${start}`);
    if (problems.length === 0) continue;
    // Console messages do not name their frame: render one by one to tell.
    for (const item of batch) {
      const own = await renderBatch(context, server, pages, kind, [item], `${mode}-${item.id}`);
      if (own.length) failures.push({ id: item.id, kind, mode, problems: own, html: item.html });
    }
  }
  return failures;
}

const rows = loadPayloads();
const cleaned = sanitize(rows);
const proxy = await startDeadEndProxy();
const pages = new Map();
const server = await serve(pages);
// Chromium gives every sandboxed frame a process of its own; sharing one makes
// a thousand frames affordable and changes nothing about what runs in them.
const browser = await launchBrowser({ proxyPort: proxy.port, args: ['--disable-features=IsolateSandboxedIframes'] });
const failures = [];
try {
  const blocked = cleaned.map((c) => ({ id: c.id, html: c.blocked }));
  const allowed = cleaned.map((c) => ({ id: c.id, html: c.allowed }));
  for (const kind of ['plain', 'frame']) {
    failures.push(...(await renderAll(browser.context, server, pages, kind, blocked, 'blocked')));
  }
  // Blocked mode first, alone: every request the proxy saw so far is a leak.
  await new Promise((r) => setTimeout(r, 500));
  const leaks = proxy.requests.filter((u) => !BROWSER_SERVICES.test(u));
  if (leaks.length) failures.push({ id: '(blocked mode)', problems: leaks.map((u) => `remote request ${u}`) });
  for (const kind of ['plain', 'frame']) {
    failures.push(...(await renderAll(browser.context, server, pages, kind, allowed, 'allowed')));
  }
} finally {
  await browser.close();
  await server.close();
  await proxy.close();
}

const blockedImages = cleaned.reduce((n, c) => n + c.blocked_count, 0);
console.log(`${rows.length} payloads, both modes, plain page and sandboxed frame; ${blockedImages} remote images blocked`);
if (failures.length) {
  for (const f of failures) {
    console.error(`FAIL ${f.id} ${f.kind ?? ''} ${f.mode ?? ''}\n  ${f.problems.join('\n  ')}`);
    if (f.html !== undefined) console.error(`  html: ${JSON.stringify(f.html).slice(0, 400)}`);
  }
  process.exit(1);
}
console.log('ok');
