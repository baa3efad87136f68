// The command lines of the bench programs: "--name value" pairs and bare
// "--flag"s, each bound to a field of the program's options.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Each binding call stores a name with a setter that captures the caller's variable by reference,
// and Parse later runs the setter of each argument it recognises. Bound variables must therefore
// outlive any Parse call, and they keep their defaults when their option is absent.
class OptionParser {
 public:
  OptionParser& Text(const char* name, std::string& v) {
    return Bind(name, [&v](const std::string& s) { v = s; });
  }
  OptionParser& Int(const char* name, int& v) {
    return Bind(name, [&v](const std::string& s) { v = std::atoi(s.c_str()); });
  }
  OptionParser& Long(const char* name, long& v) {
    return Bind(name, [&v](const std::string& s) { v = std::atol(s.c_str()); });
  }
  OptionParser& Unsigned(const char* name, unsigned& v) {
    return Bind(name, [&v](const std::string& s) { v = static_cast<unsigned>(std::atol(s.c_str())); });
  }
  OptionParser& Double(const char* name, double& v) {
    return Bind(name, [&v](const std::string& s) { v = std::atof(s.c_str()); });
  }
  OptionParser& Flag(const char* name, bool& v) {
    options_.push_back({name, false, [&v](const std::string&) { v = true; }});
    return *this;
  }

  // False on an unknown option or a missing value.
  bool Parse(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i) {
      const Option* o = Find(argv[i]);
      // Checked before the value is read, so a trailing "--clients" fails here; variables set by
      // earlier arguments stay changed.
      if (!o || (o->takesValue && i + 1 >= argc)) return false;
      // The next argument is taken as the value whatever it looks like: "--sql --scan" sets the
      // text to "--scan". A repeated option overwrites its earlier value.
      o->set(o->takesValue ? std::string(argv[++i]) : std::string());
    }
    return true;
  }

 private:
  struct Option {
    std::string name;
    bool takesValue;
    std::function<void(const std::string&)> set;
  };

  OptionParser& Bind(const char* name, std::function<void(const std::string&)> set) {
    options_.push_back({name, true, std::move(set)});
    return *this;
  }
  const Option* Find(const std::string& name) const {
    // Names must match exactly, dashes included.
    for (const Option& o : options_) {
      if (o.name == name) return &o;
    }
    return nullptr;
  }

  std::vector<Option> options_;
};

}  // namespace bench
