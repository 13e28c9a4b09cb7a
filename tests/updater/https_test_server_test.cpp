// The tests' HTTPS server itself: its record of requests is read while the server writes it.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/updater/http_client.h"
#include "support/https_server.h"

namespace {

using platform::updater::http_get;

// A long line (the one a browser's headers make) is caught half written: only the requests whose
// lines have their end are read, and the last one once its line is whole.
TEST(HttpsTestServer, ReadsOnlyTheWholeLinesOfItsRecord) {
  testsupport::HttpsTestServer server;
  for (const char* target : {"/eerste", "/tweede"}) {
    auto got = http_get({server.url(target), "*/*", std::string(600, 'u'), server.ca_path()});
    ASSERT_TRUE(got.ok()) << got.error().display();
  }
  const auto record = server.dir() / "requests.jsonl";
  const std::string log = testsupport::read_file(record);
  ASSERT_EQ(server.requests().size(), 2u);
  const std::size_t second = log.find('\n') + 1;
  // The record as a reader may find it while the second line is written.
  testsupport::write_file(record, log.substr(0, second + (log.size() - second) / 2));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/eerste");
  testsupport::write_file(record, log);
  seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/tweede");
  EXPECT_EQ(seen[1].header("User-Agent"), std::string(600, 'u'));
}

}  // namespace
