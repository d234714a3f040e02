#pragma once
// The application's shared state objects, registered once at start-up and
// found by type. Commands receive them from here, never from the page.

#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tamsu::desktop::shell {

class SharedState {
 public:
  // Registers the one object of type T; a second one of the same type fails.
  template <class T>
  T& manage(std::shared_ptr<T> object) {
    if (find(typeid(T)) != nullptr) throw std::logic_error(std::string("state registered twice: ") + typeid(T).name());
    T& ref = *object;
    items_.emplace_back(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object)));
    return ref;
  }

  // The object of type T; fails when none was registered.
  template <class T>
  T& get() const {
    void* p = find(typeid(T));
    if (p == nullptr) throw std::logic_error(std::string("state not registered: ") + typeid(T).name());
    return *static_cast<T*>(p);
  }

  template <class T>
  bool has() const {
    return find(typeid(T)) != nullptr;
  }

  // Registration order.
  std::vector<std::type_index> types() const {
    std::vector<std::type_index> out;
    for (const auto& item : items_) out.push_back(item.first);
    return out;
  }

 private:
  void* find(const std::type_info& type) const {
    for (const auto& [index, object] : items_) {
      if (index == std::type_index(type)) return object.get();
    }
    return nullptr;
  }

  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

}  // namespace tamsu::desktop::shell
