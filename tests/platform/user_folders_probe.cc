// Prints where this process keeps per-user state, one "name value" line each; with the
// argument "write" it then writes the user's registry and protects a secret there and
// prints how that went. Tests run it as another user and in other environments.
#include <iostream>
#include <string>

#include "platform/folders/user_folders.h"
#include "platform/os/os_info.h"
#include "platform/protect/data_protector.h"
#include "platform/registry/registry_store.h"

int main(int argc, char** argv) {
  const auto folders = Registry::RegistryStore::Folders::defaults();
  const auto protect_folder = Protect::DataProtector::default_folder();
  std::cout << "home " << platform::home_folder().string() << "\n"
            << "homedir " << NodeCompat::os_homedir() << "\n"
            << "registry " << folders.user.string() << "\n"
            << "protect " << protect_folder.string() << std::endl;
  if (argc != 2 || std::string(argv[1]) != "write") return 0;

  int error = 0;
  const Registry::RegistryStore store(folders);
  const auto status =
      store.update(Registry::Root::CurrentUser, [](Registry::Hive&) { return Registry::Status::Ok; }, error);
  std::cout << "registry-write " << (status == Registry::Status::Ok ? "ok" : "failed") << "\n";
  const std::string secret = "secret";
  const auto blob = Protect::DataProtector(protect_folder).protect({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()}, error);
  std::cout << "protect-write " << (blob ? "ok" : "failed") << std::endl;
  return 0;
}
