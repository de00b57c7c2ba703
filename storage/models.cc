#include "storage/models.h"

namespace mk {

Result<std::optional<Repository>> byKeyRepositories(std::pmr::memory_resource&, std::string_view) {
    return std::optional<Repository>();
}

}  // namespace mk
