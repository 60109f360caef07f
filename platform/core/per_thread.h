// One object of a type per thread, made on its first use.
//
// MinGW's thread_local objects with destructors are destroyed after their
// thread's storage has been released, a use after free at the end of every
// thread (and of the process) that also corrupts the heap for whatever runs
// next. On Windows each thread's object is therefore made with new and kept
// until the process ends: a few objects for the service's few threads.
#pragma once

template <class T>
T& PerThread() {
#ifdef _WIN32
  thread_local T* object = nullptr;
  if (object == nullptr) object = new T();
  return *object;
#else
  thread_local T object;
  return object;
#endif
}
