// container.h: whether the server runs inside a container. The answer
// changes defaults (repository directories) and behaviour (mirror polling).
#pragma once

#include <string>
#include <string_view>

namespace mk {

// Looks, in order, for /.dockerenv, /run/.containerenv, "docker" in
// /proc/self/cgroup, "/docker/containers/" in /proc/self/mountinfo,
// KUBERNETES_SERVICE_HOST in the environment and ".cluster.local" in
// /etc/resolv.conf. Never fails: what cannot be read counts as absent.
bool isContainer();

// The same, with every path prefixed by `root` and `envp` as the
// environment; for tests.
bool isContainerAt(std::string_view root, const char* const* envp);

}  // namespace mk
