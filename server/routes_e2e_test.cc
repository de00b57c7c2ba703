// The three route tables (the site's, the one under "/-/" and a
// repository's) seen from outside: the built server, with one mirror, exports
// each request's trace to a collector, and the route the request recorded is
// the trace's "http.route". A row that lost its route, or a request that
// reached the wrong row, shows as another route.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "testlib/collector.h"
#include "testlib/testlib.h"
#include "tracing/otlp_testing.h"

namespace mk {
namespace {

using namespace std::chrono_literals;

// Only reached when the server never exports.
constexpr auto kSignalWait = 30s;

TEST(RouteTables, EachRequestRecordsTheRouteOfItsRow) {
    test::TempDir t;
    test::FixtureRepo up = test::FixtureRepo::init(t.sub("up"));
    up.write("README.md", "hello\n");
    const std::string head = up.commit("first");

    test::Collector collector;
    test::ServerConfig config;
    // One worker: each export is over before the next request is taken.
    config.args = {"--mirror", "mir,file://" + up.path(), "--nproc", "1",
                   "--otel-exporter-otlp-traces-endpoint", collector.url("/v1/traces")};
    test::Server server(config);
    ASSERT_TRUE(server.running()) << server.log();

    const std::string gitClient = "user-agent: git/2.39.2\r\n";
    struct Case {
        std::string target, extra, route;
    } cases[] = {
        // The site table.
        {"/", "", "/"},
        {"/~nobody", "", "/~{username}"},
        {"/a/b", "", "unknown"},  // the map names nothing: the 404 page records no route
        // The table under "/-/".
        {"/-/", "", "/-"},
        {"/-/login", "", "/-/login"},
        {"/-/callback", "", "/-/callback"},
        {"/-/dashboard", "", "/-/dashboard"},
        {"/-/logout", "", "/-/logout"},
        {"/-/new", "", "/-/new"},
        {"/-/settings", "", "/-/settings"},
        {"/-/gen2.css", "", "/-/gen2.css"},
        {"/-/nothing", "", "/-"},
        // A repository's table, Git clients first.
        {"/mir.git/info/refs?service=git-upload-pack", "", "/{repo}.git"},
        {"/mir/info/refs?service=git-upload-pack", gitClient, "/{repo}.git"},
        {"/mir/log/", gitClient, "/{repo}.git"},
        {"/mir/", "", "/{repo}/"},
        {"/mir/heads/", "", "/{repo}/heads/"},
        {"/mir/tags/", "", "/{repo}/tags/"},
        {"/mir/log/", "", "/{repo}/log/"},
        {"/mir/miller/-/", "", "/{repo}/miller/{ref}/"},
        {"/mir/commit/" + head, "", "/{repo}/commit/{hash}"},
        {"/mir/filesearch/-/?q=READ", "", "/{repo}/filesearch/{ref}/"},
        {"/mir/blame/-/README.md", "", "/{repo}/blame/{ref}/{path}"},
        {"/mir/history/-/README.md", "", "/{repo}/history/{ref}/{path}"},
        {"/mir/search/-/?q=hello", "", "/{repo}/search/{ref}/"},
        {"/mir/pull", "", "/{repo}/pull"},
        {"/mir/issues/", "", "/{repo}/issues/"},
        {"/mir/settings", "", "/{repo}/settings"},
        {"/mir/nothing", "", "/{repo}/"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.target + " " + c.extra);
        test::HttpReply reply = test::httpGet(server.port(), c.target, c.extra);
        ASSERT_NE(reply.status, 0) << server.log();
        ASSERT_TRUE(collector.waitForRequests(i + 1, kSignalWait));
        auto e = test::decodeExport(collector.requests()[i].body);
        ASSERT_TRUE(e);
        std::optional<std::string> route;
        for (const auto& [k, v] : e->resource)
            if (k == "http.route") route = v;
        EXPECT_EQ(route, c.route);
    }
}

}  // namespace
}  // namespace mk
