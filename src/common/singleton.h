#pragma once

// Process-wide services. Each service derives from Singleton<Itself> (or MgrSingleton
// when it has a start-up phase) and is reached through GetInstance(). The instance is
// made on first use and never destroyed: no destructor of it runs at exit, so late
// users (static destructors, atexit handlers, detached threads) never see a dead object.
//
// The templates never call a hook themselves; each instance's owner calls them.
template <typename T>
class Singleton {
 public:
  static T* GetInstance() {
    // A function-local static makes the first creation safe even when the first users
    // are on different threads (workers, the logic thread).
    static T* const instance = new T();
    return instance;
  }

  virtual bool init() { return true; }
  virtual void update(float /*elapsed_seconds*/) {}
  virtual void render() {}
  virtual void shutdown() {}

  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

 protected:
  Singleton() = default;
  ~Singleton() = default;
};

template <typename T>
class MgrSingleton : public Singleton<T> {
 public:
  virtual bool before_init() { return true; }
  virtual bool post_shutdown() { return true; }

 protected:
  MgrSingleton() = default;
  ~MgrSingleton() = default;
};
