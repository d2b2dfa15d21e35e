#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "dag/graph.hpp"
#include "domain/application.hpp"
#include "engine/types.hpp"

// Mistakes in a resolved repository that would make a run write the wrong
// files or none at all. They are found before anything is touched, each as
// one line of text, so a run refuses them all at once.
namespace vessin::engine {

// Every for_each.var that names no variable of its application, or one that
// is not a mapping (an explicit null counts as an empty mapping).
std::vector<std::string> forEachProblems(const std::vector<domain::Application>& apps,
                                         const std::map<std::string, Vars>& appVars);

// Every depends_on cycle among the applications, listed in order
// ("depends_on cycle: a -> b -> a"), each cycle once.
std::vector<std::string> dependencyCycles(const std::vector<domain::Application>& apps);

// Destinations of the graph's config nodes that are empty or relative after
// ~ expansion, and every destination two items write.
std::vector<std::string> destinationProblems(const core::Context& ctx, const RunContext& run,
                                             const dag::Graph& graph);

// forEachProblems and dependencyCycles together, refused with refuseProblems.
core::Status checkApps(const std::vector<domain::Application>& apps,
                       const std::map<std::string, Vars>& appVars);

// Success when there is no problem; otherwise one error holding every
// problem, one a line, with the note that nothing was changed.
core::Status refuseProblems(const std::vector<std::string>& problems);

}  // namespace vessin::engine
