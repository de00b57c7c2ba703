/*
 * Runs isContainerAt() over a table of small file trees, each built by its case's setup under a
 * temporary root and paired with an environment. Positive cases plant a single indicator, so a
 * pass shows that this one alone is enough; the negative ones hold nothing, or text that nearly
 * matches.
 */
#include "server/container.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testlib/testlib.h"

namespace mk {
namespace {

// Parents must be listed before their children, since mkdir makes one level at a time.
void makeDirs(const std::string& root, std::initializer_list<const char*> dirs) {
    for (const char* d : dirs) ::mkdir((root + d).c_str(), 0755);
}

TEST(Container, Indicators) {
    const char* noEnv[] = {nullptr};
    // The name with its equals sign is what matches; nothing has to follow it.
    const char* k8s[] = {"KUBERNETES_SERVICE_HOST=", nullptr};
    struct {
        const char* name;
        void (*setup)(const std::string& root);
        const char* const* env;
        bool expected;
    } cases[] = {
        {"nothing", [](const std::string&) {}, noEnv, false},
        {"dockerenv directory", [](const std::string& r) { ::mkdir((r + "/.dockerenv").c_str(), 0755); }, noEnv, true},
        {"containerenv", [](const std::string& r) {
             makeDirs(r, {"/run"});
             test::writeFile(r + "/run/.containerenv", "");
         }, noEnv, true},
        {"cgroup mentions docker", [](const std::string& r) {
             makeDirs(r, {"/proc", "/proc/self"});
             test::writeFile(r + "/proc/self/cgroup", "0::/system.slice/docker-0123.scope\n");
         }, noEnv, true},
        {"cgroup without docker", [](const std::string& r) {
             makeDirs(r, {"/proc", "/proc/self"});
             test::writeFile(r + "/proc/self/cgroup", "0::/user.slice\n");
         }, noEnv, false},
        {"mountinfo", [](const std::string& r) {
             makeDirs(r, {"/proc", "/proc/self"});
             // The path of a mounted file carries the whole "/docker/containers/" that is searched
             // for, not just the word docker.
             test::writeFile(r + "/proc/self/mountinfo", "1 2 0:3 /var/lib/docker/containers/abc/hosts /etc/hosts\n");
         }, noEnv, true},
        {"kubernetes variable, even empty", [](const std::string&) {}, k8s, true},
        {"cluster.local search", [](const std::string& r) {
             makeDirs(r, {"/etc"});
             test::writeFile(r + "/etc/resolv.conf", "search default.svc.cluster.local\n");
         }, noEnv, true},
        {"cluster.localdomain without the dot", [](const std::string& r) {
             makeDirs(r, {"/etc"});
             // A space stands before "cluster" here, so ".cluster.local" with its leading dot is
             // not found.
             test::writeFile(r + "/etc/resolv.conf", "search cluster.localdomain\n");
         }, noEnv, false},
    };
    for (const auto& c : cases) {
        // A fresh root for each case, so no indicator is left over from the one before.
        test::TempDir root;
        c.setup(root.path());
        EXPECT_EQ(isContainerAt(root.path(), c.env), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace mk
