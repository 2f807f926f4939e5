// DeleteAble and the delete-at-exit registry.
//
// DeleteAble is the root of the library's heap objects that are deleted
// through a virtual destructor. registerDeleteAtExit hands such an object to
// a process-wide registry whose exit handler deletes every registered object
// in ascending order number; equal numbers keep registration order. The
// registry owns the objects registered with it from then on.
#pragma once

class DeleteAble {
public:
    virtual ~DeleteAble();
};

// Installs the exit handler on first use. An object registered more than
// once is still deleted only once, at its first place in the order.
void registerDeleteAtExit(DeleteAble *object, float order);
// The exit handler: deletes the registered objects in order and frees the
// registry. Objects registered while it runs are deleted by it as well.
void deleteAllAtExit();
