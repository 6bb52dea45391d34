#pragma once

// The commands that add text and shape sources and change what a source
// says or shows: its name, a text's words, font size and colour, and a
// shape's type. Each edit stores a fresh change key in the source and
// answers null or the AppError object.
//
// A new text takes the theme's font, is measured by the graphics engine and
// centred in the active scene; a new shape is fitted into the scene (a
// circle as high as its even width, with round corners).
//
// A new text or font size is measured by the graphics engine first and the
// measured box stored with it. The text and shape edits are sent and
// published only once the graphics engine has rebuilt the source's texture;
// a shape's type also gives every node that shows it its corners (round for
// a circle, none for a rectangle).

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands::studio {

boost::asio::awaitable<Reply> add_text_source(Call& call);
boost::asio::awaitable<Reply> add_shape_source(Call& call);
boost::asio::awaitable<Reply> set_source_name(Call& call);
boost::asio::awaitable<Reply> set_text_text(Call& call);
boost::asio::awaitable<Reply> set_text_font_size(Call& call);
boost::asio::awaitable<Reply> set_text_font_color(Call& call);
boost::asio::awaitable<Reply> set_shape_type(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice text_and_shape_commands();

}  // namespace app::commands::studio
