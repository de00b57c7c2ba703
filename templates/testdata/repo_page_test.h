// repo_page_test.h: the fixture of the repository page tests that render
// a page from a fixed context: the server's options as a CI run has them,
// no identity provider and no analytics, and a public repository
// "demo&co" at HEAD ("-") seen by a visitor.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory_resource>

#include "accounts/provider.h"
#include "support/datetime.h"
#include "support/options.h"
#include "support/process.h"
#include "templates/context/repo_page.h"
#include "templates/testdata/test_options.h"

namespace mk::test {

// An id of 40 times `c`.
inline std::array<char, 40> hexId(char c) {
    std::array<char, 40> id;
    id.fill(c);
    return id;
}

// A date-time from its stored text ("2001-02-03T04:05:06+01:00").
inline DateTime at(const char* text) { return *dateTimeFromText(text); }

class RepoPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerServerOptionsOnce();
        options().set("ci", "true");
        providers().clear();
        process().analyticsKind = AnalyticsKind::None;
        repo.name = "demo&co";
        repo.headid = hexId('a');
        repo.owner.id = 0;
        repo.access_readme = AccessLevel::Public;
        repo.access_git_webui = AccessLevel::Public;
        repo.access_issues = AccessLevel::Public;
        frame.server_title = "Kevra";
        frame.repo = &repo;
        frame.visibility = AccessLevel::Public;
        frame.startid_str = "-";
    }
    void TearDown() override {
        options().set("ci", "");
        providers().clear();
    }

    std::pmr::memory_resource& mem = *std::pmr::new_delete_resource();
    RepoPageRepo repo;
    RepoPageFrame frame;
};

}  // namespace mk::test
