#pragma once
// VWebProcessor: an object that produces pages of the administration web realms. Page
// registries (VPrefixCaller) hold plain pointers to it. The page hook itself belongs to the
// web layer, which declares it here when it lands; until then this is only the common base
// that lets modules, the router and the log register themselves.

class VWebProcessor {
 public:
  virtual ~VWebProcessor() = default;

 protected:
  VWebProcessor() = default;
  VWebProcessor(const VWebProcessor&) = default;
  VWebProcessor& operator=(const VWebProcessor&) = default;
};
