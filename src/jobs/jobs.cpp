// Job runner: the kind registry and the two-thread pool. Workers are detached
// threads sharing the queue through a shared state, so the process can end with
// jobs still running (their rows are reaped at the next start).
#include "jobs/jobs.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "db/connection.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmo::jobs {
namespace {

// Runs submitted work on background threads and keeps its state in the `jobs` table. submit writes
// the row in a transaction and then queues the job in memory; a worker takes it, looks up the
// runner by kind, calls it, and _finish stores the outcome. A runner reports progress through
// report, and callers read the row back with get_job or list_active. The pool's mutex guards the
// queue, the registry and the started flag, but is not held while a runner works.
constexpr size_t WORKERS = 2;
constexpr size_t DETAIL_MAX = 300;

const log::Logger& _log() {
  static const log::Logger logger("jobs");
  return logger;
}

struct Queued {
  long long id;
  std::string kind;
  Json payload;
};

// The process-wide runner registry and job queue.
struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Queued> queue;
  std::map<std::string, Runner> runners;
  bool started = false;
};

// Each detached worker holds its own copy of this pointer, so the mutex and queue stay alive for
// it even after the static one is destroyed at exit.
std::shared_ptr<Pool> pool() {
  static auto p = std::make_shared<Pool>();
  return p;
}

// `result` is dereferenced for "done" and must not be null there; any other status is written as
// 'failed' with the detail cut to DETAIL_MAX.
void _finish(long long id, const std::string& status, const Json* result, const std::string& detail) {
  db::tx([&](db::Connection& c) {
    if (status == "done") {
      c.run("UPDATE jobs SET status = 'done', progress = 1, result_json = ?, updated_at = datetime('now') "
            "WHERE id = ?",
            {dump_json(*result), id});
    } else {
      c.run("UPDATE jobs SET status = 'failed', detail = ?, updated_at = datetime('now') WHERE id = ?",
            {text::utf8_prefix(detail, DETAIL_MAX), id});
    }
  });
}

void _run(const Queued& job) {
  Runner runner;
  {
    // The runner is copied out under the lock and called after it is released, so a long job
    // blocks neither submit nor the other worker.
    auto p = pool();
    std::lock_guard lock(p->mutex);
    auto it = p->runners.find(job.kind);
    if (it != p->runners.end()) runner = it->second;
  }
  try {
    if (!runner) {
      _finish(job.id, "failed", nullptr, "未知任务类型");
      return;
    }
    Json result = runner(job.id, job.payload);
    if (result.is_null()) result = Json::object();
    // A throw while storing the result lands in the same handler as a throw from the runner, so
    // the job is then marked failed.
    _finish(job.id, "done", &result, {});
  } catch (const std::exception& e) {
    _log().error("任务 {} ({}) 失败: {}", job.id, job.kind, e.what());
    // An exception leaving a thread's function ends the process, so a failure to write the failure
    // is only logged and the row stays 'running'.
    try {
      _finish(job.id, "failed", nullptr, e.what());
    } catch (const std::exception& e2) {
      _log().error("任务 {} 状态无法写入: {}", job.id, e2.what());
    }
  }
}

void _worker(std::shared_ptr<Pool> p) {
  for (;;) {
    Queued job;
    {
      std::unique_lock lock(p->mutex);
      // The predicate covers spurious wake-ups and jobs pushed before this worker began to wait;
      // front() is therefore not reached on an empty queue.
      p->wake.wait(lock, [&] { return !p->queue.empty(); });
      job = std::move(p->queue.front());
      p->queue.pop_front();
    }
    _run(job);
  }
}

void _enqueue(Queued job) {
  auto p = pool();
  std::lock_guard lock(p->mutex);
  // Threads start with the first job. The flag is tested and set under the mutex, so concurrent
  // submits cannot start a second set; new workers block on that mutex until the push below is
  // done.
  if (!p->started) {
    for (size_t i = 0; i < WORKERS; ++i) {
      std::thread t(_worker, p);
      // The name is set before detach(), after which native_handle() no longer refers to the
      // thread. Linux allows 15 characters; "velmo-job-0" has 11.
      pthread_setname_np(t.native_handle(), ("velmo-job-" + std::to_string(i)).c_str());
      t.detach();
    }
    p->started = true;
  }
  p->queue.push_back(std::move(job));
  p->wake.notify_one();
}

Json _record(const db::Row& r) {
  Json result = nullptr;
  if (!r.is_null("result_json")) {
    // A stored result that does not parse is reported as null rather than failing the whole
    // record.
    auto parsed = parse_json(r.text("result_json"));
    if (parsed) result = *parsed;
  }
  return Json{{"id", r.integer("id")},
              {"kind", r.text("kind")},
              {"account_id", r.is_null("account_id") ? Json(nullptr) : Json(r.integer("account_id"))},
              {"status", r.text("status")},
              {"progress", r.real("progress")},
              {"stage", r.text("stage")},
              {"detail", r.text("detail")},
              {"result", result}};
}

}  // namespace

void register_runner(const std::string& kind, Runner runner) {
  auto p = pool();
  std::lock_guard lock(p->mutex);
  // Registering a kind again replaces its runner. The lookup happens when a job starts, so jobs
  // still queued use the new one.
  p->runners[kind] = std::move(runner);
}

long long submit(const std::string& kind, std::optional<long long> account_id, bool dedupe, Json payload) {
  if (!payload.is_object()) payload = Json::object();
  if (!payload.contains("account_id")) payload["account_id"] = account_id ? Json(*account_id) : Json(nullptr);
  std::optional<long long> existing;
  long long id = db::tx([&](db::Connection& c) -> long long {
    if (dedupe) {
      // `IS` treats two NULLs as equal, where `=` would not match them, so jobs without an account
      // are deduplicated too.
      auto row = c.one("SELECT id FROM jobs WHERE kind = ? AND status = 'running' AND account_id IS ? "
                       "ORDER BY id LIMIT 1",
                       {kind, account_id});
      if (row) {
        existing = row->integer("id");
        return *existing;
      }
    }
    c.run("INSERT INTO jobs(kind, account_id) VALUES(?, ?)", {kind, account_id});
    return c.last_insert_id();
  });
  // An existing job was queued by its own submit; pushing it again would run it twice. Queuing
  // waits until the row is written, because the worker updates it by id.
  if (!existing) _enqueue({id, kind, std::move(payload)});
  return id;
}

void report(long long job_id, const std::string& stage, std::optional<double> progress, const std::string& detail) {
  std::string sql = "UPDATE jobs SET stage = ?, updated_at = datetime('now')";
  std::vector<db::Param> params = {stage};
  // Parameters are appended in the order their placeholders join the SQL. A progress of 1.4 is
  // stored as 1, and without one the column keeps its value.
  if (progress) {
    double p = *progress < 0 ? 0 : (*progress > 1 ? 1 : *progress);
    sql += ", progress = ?";
    params.emplace_back(p);
  }
  if (!detail.empty()) {
    sql += ", detail = ?";
    params.emplace_back(text::utf8_prefix(detail, DETAIL_MAX));
  }
  sql += " WHERE id = ?";
  params.emplace_back(job_id);
  db::get_conn().run_vec(sql, params);
}

std::optional<Json> get_job(long long job_id) {
  auto row = db::get_conn().one("SELECT * FROM jobs WHERE id = ?", {job_id});
  if (!row) return std::nullopt;
  return _record(*row);
}

Json list_active() {
  Json out = Json::array();
  for (const auto& r : db::get_conn().all("SELECT * FROM jobs WHERE status = 'running' ORDER BY id")) {
    out.push_back(_record(r));
  }
  return out;
}

// The update cannot tell this process's jobs from older ones, so it belongs before the first
// submit.
int reap_orphans() {
  return db::get_conn().run(
      "UPDATE jobs SET status = 'failed', detail = '进程重启，任务中断', updated_at = datetime('now') "
      "WHERE status = 'running'");
}

}  // namespace velmo::jobs
