#include "api/answers.hpp"

namespace api {

std::string ConvertGenderToString(std::int8_t gender) {
  switch (gender) {
    case 0:
      return "Male";
    case 1:
      return "Female";
    case 2:
      return "NonBinary";
    default:
      return "";
  }
}

}  // namespace api
