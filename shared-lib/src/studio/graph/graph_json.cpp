/*
 * Describes the JSON form of a source graph as a record with two keys, nodes and sources, each
 * bound to the member of that name. The spec is built once, on the first call, and then shared.
 */
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/source/source_json.hpp"

namespace shared_lib::studio::graph {

const json::RecordSpec<SourceGraph>& json_record(std::type_identity<SourceGraph>) {
    static const json::RecordSpec<SourceGraph> spec{"SourceGraph",
                                                    {
                                                        json::field<&SourceGraph::nodes>("nodes"),
                                                        json::field<&SourceGraph::sources>("sources"),
                                                    }};
    return spec;
}

}  // namespace shared_lib::studio::graph
