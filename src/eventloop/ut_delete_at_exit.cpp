#include "eventloop/ut_delete_at_exit.h"

#include <cstdlib>
#include <map>

namespace {

struct DeleteAtExitState {
    std::multimap<float, DeleteAble *> *registry = nullptr;
    bool handler_installed = false;
};
DeleteAtExitState delete_at_exit;

} // namespace

DeleteAble::~DeleteAble() {}

void registerDeleteAtExit(DeleteAble *object, float order) {
    if (!delete_at_exit.handler_installed) {
        delete_at_exit.handler_installed = true;
        atexit(deleteAllAtExit);
    }
    if (delete_at_exit.registry == nullptr)
        delete_at_exit.registry = new std::multimap<float, DeleteAble *>;
    // A multimap inserts at the end of the run of equal keys.
    delete_at_exit.registry->insert({order, object});
}

void deleteAllAtExit() {
    std::multimap<float, DeleteAble *> *registry = delete_at_exit.registry;
    if (registry == nullptr)
        return;
    while (!registry->empty()) {
        DeleteAble *object = registry->begin()->second;
        // Every entry of the object goes before it is deleted, so an object
        // registered twice is not deleted twice.
        for (auto it = registry->begin(); it != registry->end();)
            it = it->second == object ? registry->erase(it) : std::next(it);
        delete object;
    }
    delete registry;
    delete_at_exit.registry = nullptr;
}
