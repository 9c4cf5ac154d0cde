// How deep the elements of HTML markup nest, measured by one linear pass over its tags without
// building a tree. The tree builder's time grows with the square of the nesting, so markup from
// outside is measured before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::core {

// How many elements enclose the deepest element of the tree that parse_html() (core/html.h) would
// build from `markup`, that element included, as far as a scan of its tags can tell: exact for
// ordinary markup (end tags that match their start tags, paragraphs and list items left open,
// void, raw text and svg content), and never less for any other markup: where the scan cannot
// follow the tree builder, it counts elements as still open, and where it cannot tell markup from
// text, it takes every tag as a start tag. The scan stops as soon as the depth exceeds `limit` and
// then gives limit + 1. Linear in the markup's length; never fails.
std::size_t html_nesting_depth(std::string_view markup, std::size_t limit);

}  // namespace velmora::core
