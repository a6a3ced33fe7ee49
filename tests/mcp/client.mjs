// The official MCP client SDK against Velmo's tool endpoint, driven by
// tests/integration/extapi/mcp_it.cpp, which starts the binary, syncs mail
// from the test Dovecot and makes the keys. Fails (exit 1) on the first
// broken expectation; prints {"draft_id": ...} for the caller to check.
//
//   VELMO_MCP_URL, VELMO_KEY_READ, VELMO_KEY_FULL, VELMO_KEY_LIMIT, VELMO_SUBJECT
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.env.VELMO_MCP_URL);

async function connect(key) {
  const client = new Client({ name: "velmo-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
  });
  await client.connect(transport);
  return client;
}

const names = (list) => list.tools.map((t) => t.name).sort();

// A read-only key: reading tools only; search and read the synced message.
const reader = await connect(process.env.VELMO_KEY_READ);
assert.equal(reader.getServerVersion().name, "velmo");
const readTools = names(await reader.listTools());
for (const t of ["list_accounts", "search_emails", "read_email", "list_folders", "list_drafts"]) {
  assert.ok(readTools.includes(t), `${t} in ${readTools}`);
}
for (const t of ["create_draft", "send_draft", "agent_chat"]) assert.ok(!readTools.includes(t), t);

const found = await reader.callTool({ name: "search_emails", arguments: { q: process.env.VELMO_SUBJECT } });
assert.equal(found.isError, false, JSON.stringify(found));
assert.equal(found.structuredContent.items.length, 1, JSON.stringify(found.structuredContent));
const hit = found.structuredContent.items[0];
const read = await reader.callTool({ name: "read_email", arguments: { email_id: hit.id } });
assert.equal(read.isError, false);
assert.equal(read.structuredContent.subject, process.env.VELMO_SUBJECT);
assert.ok(read.content[0].text.includes(process.env.VELMO_SUBJECT));

const refused = await reader.callTool({ name: "create_draft", arguments: { account_id: 1, to: "x@example.com" } });
assert.equal(refused.isError, true);
assert.equal(refused.content[0].text, "该 Key 缺少所需 scope：write（到 设置-API 调整）");
await reader.close();

// A full key: the writing tools too; a reply draft to the message.
const writer = await connect(process.env.VELMO_KEY_FULL);
const allTools = names(await writer.listTools());
for (const t of ["create_draft", "create_reply_draft", "send_draft", "agent_chat"]) assert.ok(allTools.includes(t), t);
const tool = (await writer.listTools()).tools.find((t) => t.name === "create_draft");
assert.deepEqual(tool.inputSchema.required, ["account_id"]);
const draft = await writer.callTool({
  name: "create_reply_draft",
  arguments: { email_id: hit.id, body_md: "收到，**谢谢**。" },
});
assert.equal(draft.isError, false, JSON.stringify(draft));
assert.equal(draft.structuredContent.draft.in_reply_to, hit.id);
await writer.ping();
await writer.close();

// Not JSON-RPC at all.
const bad = await fetch(url, {
  method: "POST",
  headers: { Authorization: `Bearer ${process.env.VELMO_KEY_FULL}`, "Content-Type": "application/json" },
  body: "{oops",
});
assert.equal(bad.status, 400);
assert.equal((await bad.json()).error.code, -32700);

// Rate limiting: 60 calls a minute per key, then 429 with Retry-After.
let limited = null;
for (let i = 0; i < 70 && !limited; i++) {
  const res = await fetch(url, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${process.env.VELMO_KEY_LIMIT}`,
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
    },
    body: JSON.stringify({ jsonrpc: "2.0", id: i, method: "ping" }),
  });
  if (res.status === 429) limited = { at: i, retry: res.headers.get("retry-after"), body: await res.json() };
  else assert.equal(res.status, 200);
}
assert.ok(limited, "no 429 within 70 calls");
assert.equal(limited.at, 60);
assert.equal(limited.retry, "60");
assert.equal(limited.body.error.code, "rate_limited");

console.log(JSON.stringify({ draft_id: draft.structuredContent.draft.id }));
