#include "cadence/picture_distances.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cadence/cadence_model.h"
#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/synthetic_film.h"
#include "support/memory_clip.h"

namespace {

TEST(PictureDistances, TheNoiseFloorComesOffInQuadrature) {
  // A still stretch at the floor alone, then motion of 4 over it.
  std::vector<double> skip{std::nan(""), std::nan("")};
  for (int i = 0; i < 60; ++i) skip.push_back(std::sqrt(9.0));
  for (int i = 0; i < 400; ++i) skip.push_back(std::sqrt(16.0 + 9.0));
  const double floor = morvane::sameParityNoiseFloor(skip);
  EXPECT_DOUBLE_EQ(floor, 9.0);
  const std::vector<double> picture = morvane::withoutNoiseFloor(skip, floor);
  EXPECT_TRUE(std::isnan(picture[0]));
  EXPECT_DOUBLE_EQ(picture[2], 0.0);
  EXPECT_DOUBLE_EQ(picture.back(), 4.0);
  EXPECT_EQ(morvane::sameParityNoiseFloor({std::nan("")}), 0.0);
}

// Four fields removed just after a scene cut, in a slow stretch, under noise
// of sigma 5: the noise is most of every same-parity distance there, so the
// cut rose only four levels (a join's size) and the join a third of one,
// and the join was placed at the cut, three fields early, with one film
// frame too many from there on.
TEST(PictureDistances, AnEditBesideASceneCutUnderHeavyNoiseJoinsWhereTheFieldsWereRemoved) {
  frameserver::SyntheticFilmOptions o;
  o.width = 176;
  o.height = 144;
  o.fields = 1200;
  o.material = frameserver::FilmMaterial::Realistic;
  o.film_rate_num = 24000;
  o.film_rate_den = 1001;
  o.phase = 0.8;
  o.noise_sigma = 5.0;
  o.edits = {{700, 4}};
  const frameserver::SyntheticFilm film(o);
  int visible = 0, last = -1;
  for (int n = 0; n < o.fields; ++n) {
    for (const auto& share : film.FieldWeights(n)) {
      if (share.weight > 1e-9 && share.film_frame > last) {
        last = share.film_frame;
        ++visible;
      }
    }
  }
  frameserver::Environment env;
  const morvane::CadenceModel model(
      frameserver::BobFields(test_support::InMemory(film.Fields()), frameserver::FieldOrder::TopFirst), 0.0, &env);
  ASSERT_EQ(model.segments().size(), 2u);
  EXPECT_EQ(model.segments()[1].firstField, film.EditFields().at(0));
  EXPECT_EQ(model.filmFrameCount(), visible);
}

}  // namespace
