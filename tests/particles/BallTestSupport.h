// Fixture shared by the particle tests: Coin and the network layer set up
// once, one ballRoot registered with the group of one for the whole run
// (registrations cannot be undone), and the shared parameters put back to
// their start values before every test.
#pragma once

#include <gtest/gtest.h>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoSeparator.h>

#include "Ball.h"
#include "Parameters.h"
#include "SoNetwork.h"

class BallFixture : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    ASSERT_NE(SoNetwork::init(), 0) << "the network layer did not start";
    if (!sharedRoot) {
      sharedRoot = new SoSeparator;
      sharedRoot->ref();
      SoNetwork::getDefaultDistributionGroup()->appendToDict(sharedRoot);
    }
  }

  void SetUp() override {
    ballRoot = sharedRoot;
    magneticField = 5.0f;
    electricField = 1.5f;
    ratio = 1.0f;
    speed = 0.2f;
    trajectoryChild = -1;
    localParticles = 0;
  }

  void TearDown() override {
    // Apply what the test left scheduled while its paths are still valid.
    process();
    localBalls.truncate(0);
    for (int i = 0; i < allBalls.getLength(); i++) delete allBalls[i];
    allBalls.truncate(0);
    sharedRoot->removeAllChildren();
    ballRoot = sharedRoot;
  }

  // A ball appended to allBalls and hung under ballRoot, as the world scene
  // makes them.
  Ball *makeActiveBall() {
    Ball *ball = new Ball;
    allBalls.append(ball);
    ball->activate();
    return ball;
  }

  static SoDistributionGroup::State process() {
    return SoNetwork::getDefaultDistributionGroup()->process();
  }

  static SoSeparator *sharedRoot;
};

inline SoSeparator *BallFixture::sharedRoot = nullptr;
