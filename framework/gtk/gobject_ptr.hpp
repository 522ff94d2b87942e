#pragma once

#include <glib-object.h>

#include <memory>

namespace framework::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Owns one reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes ownership of a reference the caller was given (a constructor's or a getter's
// "transfer full" result).
template <class T>
GObjectPtr<T> adopt(T* object)
{
    return GObjectPtr<T>(object);
}

// Takes a reference of its own to an object someone else owns.
template <class T>
GObjectPtr<T> add_ref(T* object)
{
    return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

} // namespace framework::gtk
