// Keeping the work of the command that parsing chose.
#include "common/registry.h"

namespace icrw::tool {

void Registry::on(Command& command, std::string name, Work work, std::function<void()> prepare) {
    command.chosen = [this, name = std::move(name), work = std::move(work), prepare = std::move(prepare)] {
        chosen_.name = name;
        if (prepare) prepare();
        chosen_.work = work;
    };
}

}  // namespace icrw::tool
