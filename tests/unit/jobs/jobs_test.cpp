/*
 * Runs the job queue from submission to final state on the fixture's data directory. Runners are
 * registered by kind, submit returns an id, and the tests poll get_job until the status leaves
 * "running". One test holds its runners at a gate to observe deduplication and queueing; the other
 * covers progress reports, failures, rows left behind and the HTTP view of jobs.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "app/service.hpp"
#include "db/connection.hpp"
#include "support/service_client.hpp"
#include "support/temp_dir.hpp"
#include "jobs/jobs.hpp"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

// A gate the test opens to let blocked runners finish.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock l(m);
    // The predicate covers spurious wakeups and a release() that came first. open never goes back
    // to false, so one release lets later runners through as well.
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
};

// Polls every 10 ms for about a minute, then returns the job as it stands, so a stuck job fails
// the caller's status check instead of hanging the test. The id must belong to an existing job.
Json wait_final(long long id) {
  for (int i = 0; i < 6000; ++i) {
    auto job = jobs::get_job(id);
    if (job && (*job)["status"] != "running") return *job;
    std::this_thread::sleep_for(10ms);
  }
  return *jobs::get_job(id);
}

}  // namespace

class JobsTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // Runs after the base set-up, so that the tables are created in this test's own directory.
    migrate();
  }
};

TEST_F(JobsTest, DedupeQueueingAndResults) {
  // The runner holds its own share of the gate, because job b is not waited for and may still be
  // leaving wait() when this test returns.
  auto gate = std::make_shared<Gate>();
  std::atomic<int> started{0};
  jobs::register_runner("test_block", [gate, &started](long long, const Json& payload) -> Json {
    ++started;
    gate->wait();
    return Json{{"folder", payload.value("folder", Json())}, {"account", payload.value("account_id", Json())}};
  });
  long long a = jobs::submit("test_block", 1, true, Json{{"folder", "INBOX"}});
  // The payload plays no part in the match: this call has none and still gets the first job's id.
  EXPECT_EQ(jobs::submit("test_block", 1, true), a);
  long long b = jobs::submit("test_block", 2, true);
  EXPECT_NE(a, b);
  long long none = jobs::submit("test_block", std::nullopt, true);
  EXPECT_EQ(jobs::submit("test_block", std::nullopt, true), none);  // null matches null

  // Two workers: the third job waits at progress 0.
  for (int i = 0; i < 200 && started < 2; ++i) std::this_thread::sleep_for(10ms);
  // Gives a third runner, were one wrongly started, time to show up in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 2);
  auto third = jobs::get_job(none);
  EXPECT_EQ((*third)["status"], "running");
  EXPECT_EQ((*third)["progress"], 0.0);
  // Five submits made three jobs. The one waiting for a worker has status "running" too and counts
  // as active.
  EXPECT_EQ(jobs::list_active().size(), 3u);

  gate->release();
  Json done = wait_final(a);
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["progress"], 1.0);
  // The submitted payload held only the folder, so the account can only come from submit's own
  // argument, handed to the runner as account_id.
  EXPECT_EQ(done["result"], Json({{"folder", "INBOX"}, {"account", 1}}));
  EXPECT_EQ(wait_final(none)["result"]["account"], nullptr);
}

TEST_F(JobsTest, ReportsFailuresAndReaping) {
  // Only the last report can be seen afterwards: stage "step3", with -0.2 stored as 0.0. The
  // 400-character message of the exception is cut to 300 in detail.
  jobs::register_runner("test_report", [](long long id, const Json&) -> Json {
    jobs::report(id, "step", 0.4, "第一步");
    jobs::report(id, "step2", 1.7);
    jobs::report(id, "step3", -0.2, "");
    throw std::runtime_error(std::string(400, 'x'));
  });
  jobs::register_runner("test_nothing", [](long long, const Json&) -> Json { return nullptr; });
  Json failed = wait_final(jobs::submit("test_report"));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["stage"], "step3");
  EXPECT_EQ(failed["progress"], 0.0);
  EXPECT_EQ(failed["detail"].get<std::string>().size(), 300u);

  // A runner's null result is stored as an empty object.
  EXPECT_EQ(wait_final(jobs::submit("test_nothing"))["result"], Json::object());
  // An unknown kind still gets an id; the failure shows on the job, not as an exception from
  // submit.
  Json unknown = wait_final(jobs::submit("no_such_kind"));
  EXPECT_EQ(unknown["status"], "failed");
  EXPECT_EQ(unknown["detail"], "未知任务类型");

  // Written straight to the table, with no runner behind it, like a job left by a process that
  // ended. The jobs above are already final, so exactly one row is reaped.
  db::get_conn().run("INSERT INTO jobs(kind) VALUES('organize')");
  long long left = db::get_conn().last_insert_id();
  EXPECT_EQ(jobs::reap_orphans(), 1);
  EXPECT_EQ((*jobs::get_job(left))["detail"], "进程重启，任务中断");

  app::Service service(app::ServiceOptions{{}, [] {}});
  auto res = test::get(service, "/api/jobs/" + std::to_string(left));
  EXPECT_EQ(test::body_json(res)["status"], "failed");
  res = test::get(service, "/api/jobs/99999");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(test::body_json(res)["detail"], "任务不存在");
  EXPECT_TRUE(test::body_json(test::get(service, "/api/jobs/active"))["jobs"].is_array());
}
