// The four-character Maidenhead locator square of a point (e.g. FN42), which the
// service answers for a zipcode's centroid (function 26) and `samdb lookup` shows.
#ifndef CALLDESK_SAMAPI_MAIDENHEAD_H_
#define CALLDESK_SAMAPI_MAIDENHEAD_H_

#include <string>

namespace samapi {

/// The square of `latitude` (north positive) and `longitude` (EAST positive, as
/// GeoNames gives it; cty.dat writes west positive). Field letters A-R from
/// (longitude + 180) / 20 and (latitude + 90) / 10, square digits from the rest
/// over 2 and 1 degrees. Latitude 90 and longitude 180 fall into the last square
/// (a pole or the antimeridian belongs to the square below or west of it), values
/// beyond the range are held to it. "" for a value that is not a number.
std::string MaidenheadSquare(double latitude, double longitude);

/// The six-character locator (e.g. FN42ab): the square and its subsquare, letters a-x
/// over 5 minutes of longitude and 2.5 minutes of latitude. "" as above.
std::string MaidenheadSubsquare(double latitude, double longitude);

}  // namespace samapi

#endif  // CALLDESK_SAMAPI_MAIDENHEAD_H_
