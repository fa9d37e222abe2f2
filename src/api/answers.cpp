/*
 * Maps stored gender numbers 0 to 2 to shared texts; other values, negatives included, give an
 * empty string.
 */
#include "api/answers.hpp"

namespace api {

std::string ConvertGenderToString(std::int8_t gender) {
  switch (gender) {
    case 0:
      return std::string(kGenderMale);
    case 1:
      return std::string(kGenderFemale);
    case 2:
      return std::string(kGenderNonBinary);
    default:
      return "";
  }
}

}  // namespace api
