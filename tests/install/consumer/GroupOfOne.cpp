// A computer alone with the installed network layer: a group of one applies
// its own transaction inside process(), and a performance graph takes values.
#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoTranslation.h>

#include <cstdio>

#include <SoNetwork.h>
#include <SoPerfGraph.h>

// Starts the network layer, writes a translation through a transaction instead of setting the
// field directly, and lets process() apply it. The exit code is 0 only if the group is running
// with one computer and the field holds the written position.
int main() {
  SoDB::init();
  SoPerfGraph::init();
  if (!SoNetwork::init()) {
    std::printf("group_of_one: the network layer did not start\n");
    return 1;
  }

  SoPerfGraph *graph = new SoPerfGraph;
  // The graph is in no scene, so this reference is what main holds it by until the end.
  graph->ref();
  graph->horAlignment = SoPerfGraph::RIGHT;
  graph->addValue(1.0f);
  graph->addValue(2.5f);

  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  SoSeparator *root = new SoSeparator;
  root->ref();
  SoTranslation *translation = new SoTranslation;
  root->addChild(translation);
  group->appendToDict(root);

  const SbVec3f position(3, 4, 5);
  SbIntList path;
  // Child indices from root down to the target node: 0 is the translation, root's only child.
  path.append(0);
  SbTransaction *transaction = new SbTransaction(group);
  transactionWrite(translation->translation, position, transaction, root, path);
  transaction->schedule();
  const SoDistributionGroup::State state = group->process();

  const bool ok = state == SoDistributionGroup::RUNNING &&
                  group->computer.getLength() == 1 &&
                  translation->translation.getValue() == position;
  // Printed before the teardown, while root still keeps the translation alive.
  std::printf("group_of_one: %d computer(s), state %d, translation %g %g %g\n",
              group->computer.getLength(), int(state),
              translation->translation.getValue()[0],
              translation->translation.getValue()[1],
              translation->translation.getValue()[2]);

  group->deactivate();
  SoNetwork::disconnectAllComputers(0, 1);
  root->unref();
  graph->unref();
  return ok ? 0 : 1;
}
