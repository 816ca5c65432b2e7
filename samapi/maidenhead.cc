#include "samapi/maidenhead.h"

#include <algorithm>
#include <cmath>

namespace samapi {
namespace {

// The field (0-17) and square (0-9) of `degrees` counted from the western or southern
// edge, over a range of `span` degrees in 18 fields.
void FieldAndSquare(double degrees, double span, int* field, int* square) {
  const double field_width = span / 18;
  const double square_width = field_width / 10;
  // Whole squares counted from the edge, 0 to 179; the far edge joins the last.
  // Held to the range as a double: a far-off value does not fit an int.
  const int squares =
      static_cast<int>(std::clamp(std::floor(degrees / square_width), 0.0, 179.0));
  *field = squares / 10;
  *square = squares % 10;
}

}  // namespace

std::string MaidenheadSquare(double latitude, double longitude) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return "";
  int lon_field, lon_square, lat_field, lat_square;
  FieldAndSquare(longitude + 180, 360, &lon_field, &lon_square);
  FieldAndSquare(latitude + 90, 180, &lat_field, &lat_square);
  return {static_cast<char>('A' + lon_field), static_cast<char>('A' + lat_field),
          static_cast<char>('0' + lon_square), static_cast<char>('0' + lat_square)};
}

std::string MaidenheadSubsquare(double latitude, double longitude) {
  const std::string square = MaidenheadSquare(latitude, longitude);
  if (square.empty()) return square;
  // 24 subsquares of 5' by 2.5' in each square; the far edge joins the last one.
  auto sub = [](double degrees, double square_width) {
    double within = degrees - std::floor(degrees / square_width) * square_width;
    return static_cast<int>(std::clamp(std::floor(within / (square_width / 24)), 0.0, 23.0));
  };
  const double lon = std::clamp(longitude, -180.0, 180.0) + 180;
  const double lat = std::clamp(latitude, -90.0, 90.0) + 90;
  int lon_sub = lon >= 360 ? 23 : sub(lon, 2);
  int lat_sub = lat >= 180 ? 23 : sub(lat, 1);
  return square + static_cast<char>('a' + lon_sub) + static_cast<char>('a' + lat_sub);
}

}  // namespace samapi
