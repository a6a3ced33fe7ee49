// Job runner: long operations run on a pool of two worker threads while the
// caller polls their row in `jobs`. The runner knows nothing of the work: each
// kind of work registers a function under its kind name.
//
//   register_runner("imap_batch", [](long long job_id, const Json& payload) -> Json {
//     report(job_id, "moving", 0.5, "账号 1/2");
//     return Json{{"moved", 3}};
//   });
//   long long id = submit("imap_batch", account_id, /*dedupe=*/false, Json{{"ids", ids}});
//
// States: running -> done (runner returned) | failed (runner threw, unknown kind,
// or the process ended: reap_orphans at the next start).
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace velmo::jobs {

// A runner gets the job id and the payload; its result (an object, or null for
// an empty object) is stored with the job.
using Runner = std::function<Json(long long job_id, const Json& payload)>;

void register_runner(const std::string& kind, Runner runner);

// Inserts the job (or, with `dedupe`, returns the id of a running job of the same
// kind and account) and queues it. `account_id` is added to the payload unless it
// already has one.
long long submit(const std::string& kind, std::optional<long long> account_id = std::nullopt, bool dedupe = false,
                 Json payload = Json::object());

// Progress from inside a runner: progress is clamped to 0..1, an empty detail
// keeps the previous one; details are cut to 300 characters.
void report(long long job_id, const std::string& stage, std::optional<double> progress = std::nullopt,
            const std::string& detail = {});

// The job record (`id`, `kind`, `account_id`, `status`, `progress`, `stage`,
// `detail`, `result`), or nothing.
std::optional<Json> get_job(long long job_id);
Json list_active();

// Marks every job left "running" by an earlier process as failed.
int reap_orphans();

}  // namespace velmo::jobs
