/*
 * Defines the JSON form of a source graph as a record of its two persisted maps.
 */
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/source/source_json.hpp"

namespace shared_lib::json {

// Lets the edit-counting map reuse the codec for string-keyed maps.
template <typename T>
struct Codec<studio::graph::EditCountedMap<T>> : StringMapCodec<studio::graph::EditCountedMap<T>> {};

}  // namespace shared_lib::json

namespace shared_lib::studio::graph {

const json::RecordSpec<SourceGraph>& json_record(std::type_identity<SourceGraph>) {
    // The run-time maps `dynamic_nodes` and `dynamic_sources` are not fields here, so their
    // entries do not appear in the JSON.
    static const json::RecordSpec<SourceGraph> spec{"SourceGraph",
                                                    {
                                                        json::field<&SourceGraph::nodes>("nodes"),
                                                        json::field<&SourceGraph::sources>("sources"),
                                                    }};
    return spec;
}

}  // namespace shared_lib::studio::graph
