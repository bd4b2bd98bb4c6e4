// JsonNesting follows how deeply a JSON text nests, one character at a time
// and without parsing it: brackets inside strings (escapes included) do not
// count. For limits checked before a parser sees the text, and for cutting
// a stream of objects into whole ones.
#pragma once

namespace tev {

class JsonNesting {
 public:
  // Takes the next character; returns the depth after it.
  int Step(char c) {
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    }
    return depth_;
  }
  int Depth() const { return depth_; }

 private:
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

}  // namespace tev
