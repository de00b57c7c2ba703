#include "repo/repo_map.h"

#include "tracing/trace.h"

namespace mk {

namespace {
RepoMap gRoot;
pthread_rwlock_t gLock = PTHREAD_RWLOCK_INITIALIZER;
std::vector<std::string> gMirrorNames;
std::vector<std::string> gMirrorUrls;
}  // namespace

RepoMap& rootRepoMap() { return gRoot; }
pthread_rwlock_t& repoMapLock() { return gLock; }
std::vector<std::string>& mirrorNames() { return gMirrorNames; }
std::vector<std::string>& mirrorUrls() { return gMirrorUrls; }

void clear() {
    SpanScope span(MK_HERE);
    gRoot.nodes.clear();
}

Status hydrateMap() {
    SpanScope span(MK_HERE);
    return {};
}

Status refresh() {
    SpanScope span(MK_HERE);
    pthread_rwlock_unlock(&gLock);
    pthread_rwlock_wrlock(&gLock);
    clear();
    Status s = hydrateMap();
    pthread_rwlock_unlock(&gLock);
    pthread_rwlock_rdlock(&gLock);
    return s;
}

}  // namespace mk
