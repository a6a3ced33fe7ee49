// `velmo mcp`: a stdio bridge for assistant clients that only start local
// processes. It reads JSON-RPC messages, one per line, from standard input,
// posts each to the running service's tool endpoint (/api/ext/v1/mcp) and
// writes the answers, one per line, to standard output.
//
// The API key comes from the file named by VELMO_API_KEY_FILE (the key alone,
// or an "X-Api-Key: <key>" line) or from VELMO_API_KEY, never from the command
// line, where other users of the machine could read it. Options: --port N
// (default 8720) or --url http://127.0.0.1:N; only loopback addresses.
//
// Before each message the instance on the port must answer the same challenge
// the launcher uses (a MAC over a fresh nonce with the access token of this
// user's data directory); otherwise the message is answered with an error and
// the key is never sent, so another user's listener on the port learns nothing.
#pragma once

namespace velmo::cli {

int mcp_bridge(int argc, char** argv);

}  // namespace velmo::cli
