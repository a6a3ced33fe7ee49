// Test entry: process-wide library set-up, then GoogleTest. Log output goes to
// stderr only when VELMO_TEST_LOG is set, so failures stay readable.
#include <curl/curl.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "util/log.hpp"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  g_mime_init();
  std::signal(SIGPIPE, SIG_IGN);
  if (!std::getenv("VELMO_TEST_LOG")) velmo::log::set_console(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
