// The store and its table views by name only, for headers that hold
// pointers or references to them and need nothing else of the store.
#pragma once

namespace luram::store {

class CatalogueStore;
class DeviceStore;
class RecordingStore;
class SettingStore;
class Store;

}  // namespace luram::store
