// Fuzzes the message list with text from outside: any search text, sender,
// recipient and date filters must give an answer or a clear argument error,
// never an SQL or FTS5 syntax error. Works on a small database in a private
// data directory made once per process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "store/email_list.hpp"
#include "util/error.hpp"

using namespace velmo;

namespace {

void _setup() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-fuzz-XXXXXX").string();
  static std::string dir = ::mkdtemp(tmpl.data());
  ::setenv("VELMO_DATA_DIR", dir.c_str(), 1);
  std::atexit([] {
    db::close_all_conns();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  db::run_migrations();
  auto& c = db::get_conn();
  c.run("INSERT INTO accounts(id, email, imap_server) VALUES(1, 'a@example.com', 'x')");
  const char* rows[][3] = {
      {"季度会议室安排", "明天下午三点开会", "王小明"},
      {"Quarterly \"budget\" review", "alpha AND beta NEAR(x y) gamma* ^delta (eps) 100% a_b \\", "Boss"},
      {"", "", ""},
  };
  long long uid = 1;
  for (const auto& r : rows) {
    c.run("INSERT INTO emails(account_id, uid, subject, body_text, sender_name, date_sort) "
          "VALUES(1, ?, ?, ?, ?, '2024-05-02T12:00:00+00:00')",
          {uid++, r[0], r[1], r[2]});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (_setup(), true);
  (void)ready;
  std::string input(reinterpret_cast<const char*>(data), size);
  store::EmailListQuery q;
  q.q = input;
  store::list_emails(q);
  q = {};
  q.sender = input;
  q.recipient = input;
  q.archived = true;
  store::list_emails(q);
  q = {};
  q.after = input;
  q.before = input;
  try {
    store::list_emails(q);
  } catch (const ArgumentError&) {
  }
  return 0;
}
