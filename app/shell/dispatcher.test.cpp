/*
 * Drives invoke_handler as the front-end does, by command name and JSON text, and checks both ends
 * of a command: the reply's text, and what reached the worker's queue, the usage log, the host or
 * the disk. Requests leave the queue in the order they were sent, so an open sent after a command
 * shows whether that command had queued something before it. Ids count up from 1 within a test, so
 * an expected id also tells how many earlier commands took one. Downloads and update checks run on
 * real threads against loopback servers; their tests wait for an event or a promise. The last
 * tests cover what a waiting party gets when a thread ends early or a reply is dropped.
 */
#include "app/shell/dispatcher.h"

#include "app/shell/background_task.h"
#include "app/shell/models.h"
#include "app/shell/models_download.h"
#include "app/shell/shell_fixture.test.h"
#include "support/fatal.h"
#include "support/thread.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/scoped_env.h"

#include <algorithm>  // std::ranges::count
#include <atomic>     // std::atomic
#include <new>        // std::bad_alloc
#include <stdexcept>  // std::runtime_error
#include <future>     // std::promise
#include <thread>     // std::thread

#include <curl/curl.h>

namespace app::shell {
namespace {

using namespace std::chrono_literals;
using test_support::read_text;
using test_support::write_text;

// Adds typed access to the queued requests. Each test gets a fresh shell, and until it calls
// start() no state is managed, so commands listed with needs::state are rejected.
struct Dispatcher : testing::shell_fixture {
    // libcurl's global set-up is not promised to be thread-safe in every build, so it runs once
    // here, before a test starts a download or update-check thread.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    // A request of one kind with the id it was sent under.
    template <class T>
    struct sent : T {
        // Deriving from T lets a test read the request's own fields and its id from one object.
        std::uint64_t id = 0;
    };

    // Takes the oldest queued request and expects it to hold a T. On another kind the expectation
    // fails and std::get then throws std::bad_variant_access, which ends the test instead of
    // letting it go on with wrong data.
    template <class T>
    sent<T> next_as() {
        worker::Request request = next_request();
        EXPECT_TRUE(std::holds_alternative<T>(request.value));
        // The move empties only the variant's content; the id is a separate member and is still
        // valid when it is read after it.
        return sent<T>{std::get<T>(std::move(request.value)), request.id};
    }
};

// Near misses in case, trailing space, spelling and length, the empty name and another component's
// command are all unknown. The handler then returns false without touching the reply, so the
// fixture's placeholder text stays.
TEST_F(Dispatcher, MatchesNamesExactly) {
    start();
    for (const char * name : {"Get_status", "get_status ", "getstatus", "", "get_statu", "plugin:dialog|open"}) {
        const auto answer = invoke(name);
        EXPECT_FALSE(answer.handled) << name;
        EXPECT_EQ(answer.text, "<no reply>");
    }
    EXPECT_TRUE(invoke("get_status").handled);
}

// start() is left out on purpose. run_command looks the state up before it calls the command, so
// the rejection names the command and nothing of the command has run.
TEST_F(Dispatcher, StateNotManagedYet) {
    auto answer = invoke("get_status");
    EXPECT_TRUE(answer.handled);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "state not managed for field `state` on command `get_status`. You must call `.manage()` "
                           "before using this command");
    EXPECT_EQ(invoke("batch_cancel").text, "state not managed for field `state` on command `batch_cancel`. You must "
                                           "call `.manage()` before using this command");
    // Commands without state still work.
    EXPECT_EQ(invoke("onboarded").text, "false");
}

// Members without a value are written as null, not left out, so the page can read the three keys
// whatever the engine's state is.
TEST_F(Dispatcher, StatusWhileLoading) {
    start();
    const auto answer = invoke("get_status");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, R"({"state":"loading","message":null,"device":null})");
}

// An id is taken only in send_request, after all inputs were read. None of the rows gets that far,
// which the point request at the end proves by receiving id 1 and being first in the queue.
TEST_F(Dispatcher, RefusedArgumentsTakeNoId) {
    start();
    usage->take();  // "app_open"
    struct row {
        const char *               name;
        // None stands for a call with a raw byte body, which is refused with another text than
        // JSON that lacks the key.
        std::optional<std::string> args;
        const char *               error;
    };
    // The first input that fails decides the message, in the order the command reads them: with x
    // present and y missing the text names y, while the array [1,2] is no object, holds no keys at
    // all and so fails at x. In the row with repeated keys only gpu is reported: x is given twice
    // too, but it is no member of the settings record.
    const row rows[] = {
        {"segment_point", R"({"x":0.5})",
         "invalid args `y` for command `segment_point`: command segment_point missing required key y"},
        {"segment_point", R"({"x":"0.5"})",
         "invalid args `x` for command `segment_point`: invalid type: string "
         "\"0.5\", expected f32"},
        {"segment_point", "[1,2]",
         "invalid args `x` for command `segment_point`: command segment_point missing required key x"},
        {"segment_point", std::nullopt,
         "invalid args `x` for command `segment_point`: command segment_point expected a value for key x but the "
         "IPC call used a bytes payload"},
        {"erase_selected", R"({"indices":[1,-1]})",
         "invalid args `indices` for command `erase_selected`: invalid "
         "value: integer `-1`, expected u64"},
        {"erase_selected", R"({"indices":[0.5]})",
         "invalid args `indices` for command `erase_selected`: invalid "
         "type: floating point `0.5`, expected u64"},
        {"export_cutout", R"({"indices":[],"dest":"/a.png","crop":"true","separate":false})",
         "invalid args `crop` for command `export_cutout`: invalid type: string \"true\", expected a boolean"},
        {"segment_box", R"({"x":0,"y":0,"w":1,"h":1,"text":5})",
         "invalid args `text` for command `segment_box`: invalid type: integer `5`, expected a string"},
        {"batch_run", R"({"paths":["a",1],"text":"cat"})",
         "invalid args `paths` for command `batch_run`: invalid type: integer `1`, expected a string"},
        {"set_onboarded", R"({"on":"true"})",
         "invalid args `on` for command `set_onboarded`: invalid type: string \"true\", expected a boolean"},
        {"set_settings", R"({"settings":"off"})",
         "invalid args `settings` for command `set_settings`: invalid "
         "type: string \"off\", expected struct Settings"},
        {"set_settings", R"({"settings":{"gpu":"off","x":1,"x":2,"gpu":"auto"}})",
         "invalid args `settings` for command `set_settings`: duplicate field `gpu`"},
        {"open_update_url", "{}",
         "invalid args `url` for command `open_update_url`: command open_update_url missing required key url"},
        // A NUL in any path: the file calls would see only the text before it.
        {"open_image", R"({"path":"beach.png\u0000.jpg"})",
         "invalid args `path` for command `open_image`: the path holds a NUL character, which no file name can hold"},
        {"save_image", R"({"dest":"out\u0000"})",
         "invalid args `dest` for command `save_image`: the path holds a NUL character, which no file name can hold"},
        {"export_cutout", R"({"indices":[0],"dest":"\u0000.png","crop":true,"separate":false})",
         "invalid args `dest` for command `export_cutout`: the path holds a NUL character, which no file name can "
         "hold"},
        {"batch_run", R"({"paths":["a.png","b.png\u0000"],"text":"cat"})",
         "invalid args `paths` for command `batch_run`: the path holds a NUL character, which no file name can hold"},
        {"batch_run", R"({"paths":["a.png"],"text":"cat","outDir":"out\u0000dir"})",
         "invalid args `outDir` for command `batch_run`: the path holds a NUL character, which no file name can hold"},
        // A relative place to write would be taken in the program's working folder, which nobody chose.
        {"save_image", R"({"dest":"out.png"})",
         "invalid args `dest` for command `save_image`: the path \"out.png\" is not absolute"},
        {"save_image", R"({"dest":""})", "invalid args `dest` for command `save_image`: the path \"\" is not absolute"},
        {"export_cutout", R"({"indices":[0],"dest":" /tmp/cut.png","crop":true,"separate":true})",
         "invalid args `dest` for command `export_cutout`: the path \" /tmp/cut.png\" is not absolute"},
        {"batch_run", R"({"paths":["/a.png"],"text":"cat","outDir":"results"})",
         "invalid args `outDir` for command `batch_run`: the path \"results\" is not absolute"},
        {"batch_run", R"({"paths":["/a.png"],"text":"cat","outDir":"./results"})",
         "invalid args `outDir` for command `batch_run`: the path \"./results\" is not absolute"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const auto answer = invoke(r.name, r.args);
        EXPECT_TRUE(answer.handled);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, r.error);
    }
    // The refused set_onboarded row must not have written its marker file.
    EXPECT_FALSE(std::filesystem::exists(*host->config_ / "onboarded"));
    // Usage is counted after the arguments are read, so a refused open_image, export_cutout or
    // batch_run leaves no event, and a refused set_settings does not switch analytics.
    EXPECT_TRUE(usage->take().empty());
    // A key the command does not read is ignored rather than refused.
    EXPECT_EQ(invoke("segment_point", R"({"x":1,"y":0,"unused":true})").text, "1");
    const auto point = next_as<worker::Request::Point>();
    EXPECT_EQ(point.id, 1u);
    EXPECT_EQ(point.x, 1.0f);
    EXPECT_EQ(point.y, 0.0f);
}

// Ids run on through the whole test: 1 for the open, 2 to 5 for the four boxes, 6 for the text,
// then 7 to 11. Calls refused on the way, for an empty prompt or an empty selection, leave no gap.
TEST_F(Dispatcher, WorkerCommandsSendTheirRequests) {
    start();
    usage->take();  // "app_open"

    // The path is passed on exactly as given, leading space included. A photo to open may be a
    // relative path, unlike the places that are written to.
    EXPECT_EQ(invoke("open_image", R"({"path":" /tmp/a b.png"})").text, "1");
    auto open = next_as<worker::Request::Open>();
    EXPECT_EQ(open.path, " /tmp/a b.png");
    EXPECT_EQ(open.id, 1u);

    struct box_row {
        const char *               args;
        std::optional<std::string> text;
    };
    // An absent text, a null and one of white space only (U+3000 counts as such) all mean a box
    // without a prompt. The last row also shows that the dispatcher sets no range for the numbers:
    // -2, 3 and a box of no size are accepted.
    const box_row boxes[] = {
        {R"({"x":0.5,"y":0.5,"w":0.2,"h":0.1})", std::nullopt},
        {R"({"x":0.5,"y":0.5,"w":0.2,"h":0.1,"text":null})", std::nullopt},
        {R"({"x":0.5,"y":0.5,"w":0.2,"h":0.1,"text":" \t\u3000"})", std::nullopt},
        {R"({"x":-2,"y":3,"w":0,"h":0,"text":"  power lines \n"})", "power lines"},
    };
    for (const auto & b : boxes) {
        // Stops the test on a refusal, since no request would then be in the queue for next_as to
        // take.
        ASSERT_TRUE(invoke("segment_box", b.args).ok) << b.args;
        EXPECT_EQ(next_as<worker::Request::Box>().text, b.text) << b.args;
    }

    EXPECT_EQ(invoke("segment_text", R"({"text":" \n "})").text, "empty prompt");
    // Trimming removes the no-break space at the front and the space at the end, but the two
    // spaces between the words stay.
    EXPECT_EQ(invoke("segment_text", R"({"text":"\u00a0 red  car "})").text, "6");
    EXPECT_EQ(next_as<worker::Request::Text>().text, "red  car");

    EXPECT_EQ(invoke("erase_selected", R"({"indices":[]})").text, "nothing selected");
    // Repeated indices and their order reach the worker unchanged; nothing is sorted or merged
    // here.
    EXPECT_EQ(invoke("erase_selected", R"({"indices":[2,2,0]})").text, "7");
    EXPECT_EQ(next_as<worker::Request::Erase>().indices, (std::vector<std::uint64_t>{2, 2, 0}));

    // No selection is refused for an erase but passed on for an export and a copy, so what an
    // empty list means there is up to the worker.
    EXPECT_EQ(invoke("export_cutout", R"({"indices":[],"dest":"/out/cut.png","crop":true,"separate":false})").text,
              "8");
    auto exported = next_as<worker::Request::Export>();
    EXPECT_TRUE(exported.indices.empty());
    EXPECT_EQ(exported.dest, "/out/cut.png");
    EXPECT_TRUE(exported.crop);
    EXPECT_FALSE(exported.separate);

    EXPECT_EQ(invoke("copy_cutout", R"({"indices":[]})").text, "9");
    EXPECT_EQ(next_as<worker::Request::Copy>().id, 9u);
    EXPECT_EQ(invoke("undo_erase").text, "10");
    EXPECT_EQ(next_as<worker::Request::Undo>().id, 10u);
    EXPECT_EQ(invoke("save_image", R"({"dest":"/out/x.jpg"})").text, "11");
    EXPECT_EQ(next_as<worker::Request::Save>().dest, "/out/x.jpg");

    // Boxes, erases, copies, undos and saves are not counted. segment_text appears once although
    // it was called twice, because the empty prompt returned before the count.
    EXPECT_EQ(usage->take(), (std::vector<std::string>{"open_image", "segment_text", "export_cutout"}));
}

TEST_F(Dispatcher, BatchChecksFlagsAndCancel) {
    start();
    usage->take();
    EXPECT_EQ(invoke("batch_cancel").text, "null");  // nothing to cancel yet
    // Both inputs are unusable here, and the prompt is checked first. The empty list of the next
    // call is found only after the usage event, which is why that call is counted as batch_run=0
    // and this one is not.
    EXPECT_EQ(invoke("batch_run", R"({"paths":[],"text":"  "})").text, "empty prompt");
    EXPECT_EQ(invoke("batch_run", R"({"paths":[],"text":"cat"})").text, "no files given");
    EXPECT_EQ(usage->take(), std::vector<std::string>{"batch_run=0"});

    // The key is outDir, so out_dir is an unknown key and no folder is set. The same photo listed
    // twice stays twice in the batch, and id 1 shows that the two refused calls took none.
    EXPECT_EQ(invoke("batch_run", R"({"paths":["a.png","a.png"],"text":" cat ","out_dir":"/x"})").text, "1");
    auto first = next_as<worker::Request::Batch>();
    EXPECT_EQ(first.paths, (std::vector<std::filesystem::path>{"a.png", "a.png"}));
    EXPECT_EQ(first.text, "cat");
    EXPECT_FALSE(first.out_dir);

    // An empty folder is no folder: the results go beside the photos.
    EXPECT_EQ(invoke("batch_run", R"({"paths":["b.png"],"text":"dog","outDir":""})").text, "2");
    auto second = next_as<worker::Request::Batch>();
    EXPECT_FALSE(second.out_dir);
    EXPECT_EQ(invoke("batch_run", R"({"paths":["c.png"],"text":"dog","outDir":"/results"})").text, "3");
    auto third = next_as<worker::Request::Batch>();
    EXPECT_EQ(third.out_dir, std::filesystem::path("/results"));
    EXPECT_EQ(usage->take(), (std::vector<std::string>{"batch_run=2", "batch_run=1", "batch_run=1"}));

    // Each batch_run puts a new flag in the one cancel slot, so a cancel reaches only the newest
    // batch. The two earlier requests still own their flags, which stay down.
    EXPECT_EQ(invoke("batch_cancel").text, "null");
    EXPECT_FALSE(first.cancel->load());
    EXPECT_FALSE(second.cancel->load());
    EXPECT_TRUE(third.cancel->load());
}

// The id is taken before the send is tried, so a failed send uses it up: undo_erase takes 1,
// batch_run takes 2, and the counter stands at 3. batch_cancel needs no worker and still answers.
TEST_F(Dispatcher, WorkerGoneUsesIdsUp) {
    start();
    stop_worker();
    EXPECT_EQ(invoke("undo_erase").text, "worker is not running");
    EXPECT_EQ(invoke("batch_run", R"({"paths":["a"],"text":"cat"})").text, "worker is not running");
    EXPECT_EQ(invoke("batch_cancel").text, "null");
    auto state = shell.state.get();
    EXPECT_EQ(state->next_request_id.load(), 3u);
    EXPECT_EQ(reload_engine(*host, *state).error(), "worker is not running");
}

TEST_F(Dispatcher, SettingsCommands) {
    start();
    usage->take();
    // Settings that were never stored are answered as null, so the page can tell an unset choice
    // from false.
    EXPECT_EQ(invoke("get_settings").text,
              R"({"gpu":null,"analytics":null,"checkUpdates":null,"gpuSettingApplies":true})");

    // The unknown member x is ignored. From unset to "auto" the device stays the same, so this
    // save queues no reload either.
    EXPECT_EQ(invoke("set_settings", R"({"settings":{"gpu":"auto","analytics":false,"checkUpdates":true,"x":1}})").text,
              "null");
    EXPECT_EQ(invoke("get_settings").text,
              R"({"gpu":"auto","analytics":false,"checkUpdates":true,"gpuSettingApplies":true})");
    EXPECT_EQ(usage->take(), std::vector<std::string>{"analytics=off"});

    // Saved and switched, no reload (the next request is the open below).
    EXPECT_EQ(invoke("set_settings", R"({"settings":{"gpu":"auto"}})").text, "null");
    EXPECT_EQ(invoke("open_image", R"({"path":"p"})").text, "1");
    // A reload would have been queued before the open and would come out here instead.
    EXPECT_TRUE(std::holds_alternative<worker::Request::Open>(next_request().value));
    // A save replaces the whole record: leaving analytics out unsets the stored false rather than
    // keeping it.
    EXPECT_EQ(usage->take(), (std::vector<std::string>{"analytics=unset", "open_image"}));

    EXPECT_EQ(invoke("set_settings", R"({"settings":{"gpu":"off"}})").text, "null");
    EXPECT_EQ(std::get<worker::Request::Reload>(next_request().value).config.device, engine::Device::Cpu);

    // A hand-edited file is what get_settings answers; an invalid one gives all null.
    write_text(*host->config_ / "settings.json", R"({"gpu":"OFF"})");
    // The answer comes from the file, not from the copy in AppState, so text edited by hand is
    // returned with its own spelling.
    EXPECT_EQ(invoke("get_settings").text,
              R"({"gpu":"OFF","analytics":null,"checkUpdates":null,"gpuSettingApplies":true})");
    write_text(*host->config_ / "settings.json", "{");
    EXPECT_EQ(invoke("get_settings").text,
              R"({"gpu":null,"analytics":null,"checkUpdates":null,"gpuSettingApplies":true})");

    // The worker gone: the file and memory take the new values, the answer says the reload failed.
    EXPECT_EQ(invoke("set_settings", R"({"settings":{"gpu":"off"}})").text, "null");
    // The save just before matched the "off" still held in memory, so it repaired the broken file
    // without a reload. With the worker stopped, the step to "auto" changes the device and needs
    // one, which fails.
    stop_worker();
    EXPECT_EQ(invoke("set_settings", R"({"settings":{"gpu":"auto"}})").text, "worker is not running");
    EXPECT_EQ(invoke("get_settings").text,
              R"({"gpu":"auto","analytics":null,"checkUpdates":null,"gpuSettingApplies":true})");
    // Memory is updated before the reload is tried, so file and memory agree on "auto" even though
    // the call was rejected.
    EXPECT_EQ(shell.state.get()->settings.gpu, "auto");
}

// A reload drops the open photo and its history, so only a change of the device the engine would use reloads it:
// unset, "auto" and any text but "off" all allow the GPU.
TEST_F(Dispatcher, SetSettingsReloadsOnlyWhenTheDeviceChanges) {
    struct row {
        const char * stored;  // settings.json's gpu at start, as JSON
        const char * saved;
        // Null means the variable is not in force. An empty text still sets it: the row with ""
        // expects the CPU to be kept just as the row with "1" does.
        const char * zorvik_cpu;
        bool         reloads;
    };
    // The device is compared, not the text. From "auto" to "OFF" nothing reloads, because only the
    // exact text "off" rules the GPU out; from "off" to null it does, because an unset value
    // allows the GPU. In the last two rows the environment keeps the CPU on both sides of the
    // change.
    const row rows[] = {
        {"null", "\"auto\"", nullptr, false},    {"null", "null", nullptr, false},
        {"\"auto\"", "\"OFF\"", nullptr, false}, {"null", "\"off\"", nullptr, true},
        {"\"off\"", "null", nullptr, true},      {"\"off\"", "\"auto\"", nullptr, true},
        {"\"off\"", "\"off\"", nullptr, false},  {"null", "\"off\"", "", false},
        {"\"off\"", "\"auto\"", "1", false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.stored) + " -> " + r.saved + (r.zorvik_cpu ? " with ZORVIK_CPU" : ""));
        // Declared before the shell, so the variable is in force when the shell starts and is put
        // back only after the shell is destroyed.
        test_support::scoped_env cpu("ZORVIK_CPU", r.zorvik_cpu);
        // Each row needs a shell of its own, because the stored value has to be there when the
        // shell starts. googletest leaves TestBody pure virtual, so an empty one is needed to
        // create a fixture by hand.
        struct fresh_shell : testing::shell_fixture {
            void TestBody() override {}
        } fresh;
        // Written before start(), so that the settings in memory, which set_settings compares
        // with, begin at the row's stored value.
        write_text(*fresh.host->config_ / "settings.json", std::string(R"({"gpu":)") + r.stored + "}");
        fresh.start();
        // The page asks before a change of the GPU box only where the box decides the device.
        EXPECT_TRUE(fresh.invoke("get_settings")
                        .text.ends_with(r.zorvik_cpu != nullptr ? R"("gpuSettingApplies":false})"
                                                                : R"("gpuSettingApplies":true})"));
        EXPECT_EQ(fresh.invoke("set_settings", std::string(R"({"settings":{"gpu":)") + r.saved + "}}").text, "null");
        // The answer is 1 in the rows that reload as well, so a reload takes no id from the
        // counter. The open also makes sure that the queue holds a request in every row.
        EXPECT_EQ(fresh.invoke("open_image", R"({"path":"p"})").text, "1");
        EXPECT_EQ(std::holds_alternative<worker::Request::Reload>(fresh.next_request().value), r.reloads);
    }
}

// The page's word on closing the window reaches the host; a bad argument is refused before it.
TEST_F(Dispatcher, CloseQuestionCommands) {
    // start() is not called: these commands go straight to the host and need no managed state.
    EXPECT_EQ(invoke("ask_before_close", R"({"ask":true})").text, "null");
    EXPECT_EQ(invoke("answer_close", R"({"close":false})").text, "null");
    EXPECT_EQ(invoke("ask_before_close", R"({"ask":false})").text, "null");
    EXPECT_EQ(invoke("answer_close", R"({"close":true})").text, "null");
    EXPECT_EQ(invoke("ask_before_close", R"({"ask":"yes"})").text,
              "invalid args `ask` for command `ask_before_close`: invalid type: string \"yes\", expected a boolean");
    // Called without arguments, the fixture sends an object without keys, not a byte body; hence
    // the missing key in the text.
    EXPECT_EQ(invoke("answer_close").text,
              "invalid args `close` for command `answer_close`: command answer_close missing required key close");
    // Four entries for six calls: the two refused ones never reached the host.
    EXPECT_EQ(host->close_calls(), (std::vector<std::string>{"ask", "keep", "no question", "close"}));
}

// Arguments that cannot be read as JSON are refused as a whole, nesting deeper than 512 levels included, whatever
// the command does with them.
TEST_F(Dispatcher, ArgumentsNestedTooDeeplyAreRefused) {
    start();
    // Gives that many opening brackets followed by as many closing ones: nested(2) is [[]].
    const auto        nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::string prefix = R"({"settings":{"gpu":"off"},"x":)";  // 30 bytes
    // The object around the brackets is level 1, so 512 brackets reach level 513. The bracket that
    // goes too far is the 512th, at column 30 + 512 = 542, and the parser stops there, so the far
    // longer texts give the same message. The largest also shows that the depth of the input does
    // not use up the stack.
    for (const std::size_t levels : {std::size_t{512}, std::size_t{100000}, std::size_t{10000000}}) {
        SCOPED_TRACE(levels);
        // get_settings reads no arguments, yet it is refused too, since run_command parses the
        // text before it calls any command.
        for (const char * command : {"set_settings", "get_settings"}) {
            const auto answer = invoke(command, prefix + nested(levels) + "}");
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.text, "invalid args for command `" + std::string(command) +
                                       "`: arrays and objects nested deeper than 512 levels at line 1, column 542");
        }
    }
    // The gpu value stood in front of the nesting and was readable, but nothing of a refused text
    // may be saved.
    EXPECT_FALSE(std::filesystem::exists(*host->config_ / "settings.json"));
    // 511 brackets and the object around them make exactly 512 levels, which is still accepted.
    EXPECT_EQ(invoke("set_settings", prefix + nested(511) + "}").text, "null");
    EXPECT_EQ(invoke("get_settings").text,
              R"({"gpu":"off","analytics":null,"checkUpdates":null,"gpuSettingApplies":true})");
    EXPECT_EQ(invoke("get_settings", "{").text,
              "invalid args for command `get_settings`: unexpected end of input; expected string literal at line 1, "
              "column 2");
}

TEST_F(Dispatcher, SetSettingsWithoutConfigFolder) {
    start();
    usage->take();
    // Without a config folder the save fails. set_settings switches analytics before it saves and
    // updates memory only after a good save, so the first takes effect here and the second does
    // not.
    host->config_ = std::nullopt;
    EXPECT_EQ(invoke("set_settings", R"({"settings":{"gpu":"off","analytics":true}})").text,
              "cannot resolve the app config directory");
    EXPECT_EQ(usage->take(), std::vector<std::string>{"analytics=on"});  // switched all the same
    EXPECT_EQ(shell.state.get()->settings, Settings{});
    EXPECT_EQ(invoke("get_settings").text,
              R"({"gpu":null,"analytics":null,"checkUpdates":null,"gpuSettingApplies":true})");
}

TEST_F(Dispatcher, OnboardingMcpAndUpdateUrl) {
    start();
    EXPECT_EQ(invoke("onboarded").text, "false");
    EXPECT_EQ(invoke("set_onboarded", R"({"on":true})").text, "null");
    EXPECT_EQ(invoke("onboarded").text, "true");
    EXPECT_EQ(read_text(*host->config_ / "onboarded"), "1");

    EXPECT_EQ(invoke("mcp_info").text,
              R"({"exe":null,"claudeInstalled":false,"claudeConfigured":false,"snippet":null})");
    // Adding needs the program it would register, while removing succeeds when there is nothing to
    // remove.
    EXPECT_EQ(invoke("mcp_add_claude").text, "zorvik-mcp was not found next to the app. Reinstalling fixes this.");
    EXPECT_EQ(invoke("mcp_remove_claude").text, "null");

    EXPECT_EQ(invoke("open_update_url", R"({"url":"http://x"})").text, "refusing to open a non-https url");
    // Only the scheme matters to this check, so the bare prefix is handed to the host as it is.
    EXPECT_EQ(invoke("open_update_url", R"({"url":"https://"})").text, "null");
    host->open_fails_ = true;
    EXPECT_EQ(invoke("open_update_url", R"({"url":"https://u.example"})").text,
              "could not open the browser: no handler");
    // The host was asked about both https addresses, the one it failed to open included; the http
    // one was refused before it.
    EXPECT_EQ(host->opened(), (std::vector<std::string>{"https://", "https://u.example"}));

    host->data_ = std::nullopt;
    EXPECT_EQ(invoke("model_status").text, "unknown path");
}

TEST_F(Dispatcher, CheckUpdatesAnswersFromItsTask) {
    test_support::http_server server([](const httplib::Request &, httplib::Response & res) {
        res.set_content(R"({"latest":"0.8.0","minSupported":"0.7.1"})", "application/json");
    });
    shell.services.api_base = [&server] { return server.origin(); };
    // Declared before the reply, whose callback refers to it. A promise takes one value only, so a
    // second completion would throw.
    std::promise<std::pair<bool, std::string>> answered;
    const command_reply reply([&answered](bool ok, std::string text) { answered.set_value({ok, std::move(text)}); });
    // Stops the test when the command is not handled: nothing would then settle the promise while
    // the reply is alive, and the wait below would not end.
    ASSERT_TRUE(invoke_handler(shell, "check_updates", "{}", reply));
    const auto [ok, text] = answered.get_future().get();
    EXPECT_TRUE(ok);
    // Both flags are true, so the host's version is below minSupported as well as below latest.
    // Members the server left out are answered as null.
    EXPECT_EQ(text, R"({"latest":"0.8.0","url":null,"notes":null,"updateAvailable":true,"updateRequired":true})");
}

TEST_F(Dispatcher, DownloadCompletesAndReloads) {
    start();
    usage->take();
    const auto folder = *host->data_ / "models" / "zorvik";
    // All model files but the licence are in place, so the download has one small file to fetch.
    testing::make_models_but_license(folder);
    test_support::http_server server([](const httplib::Request &, httplib::Response & res) {
        res.set_content(std::string(model_catalogue[0].file_size, 'L'), "text/plain");
    });
    shell.state.get()->model_origin = server.origin();
    // The difference, 1819361535 - 1819354182 = 7353 bytes, is the size of the missing licence.
    EXPECT_EQ(invoke("model_status").text, R"({"installed":false,"total":1819361535,"received":1819354182})");

    // The reload request shows in the event log as "(reload)"; model:done waits for it, so a model:done sent before
    // the request would hold the download's thread for good and the test until ctest ends it.
    std::optional<worker::Request::Reload> reload;
    // Plays the worker: takes the reload from the queue and logs a marker for it, so that the
    // request gets a place among the host's events.
    std::thread                            worker_side([&] {
        reload = std::get<worker::Request::Reload>(next_request().value);
        (void)host->emit("(reload)", "");
    });
    // Runs on the download's thread before model:done is logged. Without the wait, the marker
    // could be logged after model:done by chance although the reload was sent first, and the order
    // check below would fail now and then.
    host->before_emit_ = [&](std::string_view event) {
        if (event == "model:done") {
            (void)host->wait_for("(reload)");
        }
    };
    EXPECT_EQ(invoke("download_model").text, "null");
    EXPECT_EQ(host->wait_for("model:done"), R"({"engineReloaded":true})");
    // After the join, reload can be read here without a lock, and no further marker can appear in
    // the log.
    worker_side.join();
    auto events = host->events();
    // The iterators below step back three places from the end, so a shorter log has to stop the
    // test first.
    ASSERT_GE(events.size(), 3u);
    const std::vector<test_support::recorded_event> closing(events.end() - 3, events.end());
    EXPECT_EQ(closing, (std::vector<test_support::recorded_event>{{"model:progress",
                                                                   R"({"received":1819361535,"total":1819361535})"},
                                                                  {"(reload)", ""},
                                                                  {"model:done", R"({"engineReloaded":true})"}}));
    events.resize(events.size() - 3);
    for (const auto & [name, payload] : events) {
        EXPECT_EQ(name, "model:progress") << "only progress comes before the end";
    }
    ASSERT_TRUE(reload);
    EXPECT_EQ(reload->config.model_dir, folder);
    EXPECT_TRUE(reload->config.fp16);
    EXPECT_EQ(invoke("model_status").text, R"({"installed":true,"total":1819361535,"received":1819361535})");
    EXPECT_EQ(usage->take(), std::vector<std::string>{"model_download"});
}

// An engine that runs (a photo may hold unsaved erases) is not reloaded by a finished download; one that is ready
// or busy says so in model:done, and the next request the worker gets is the page's own.
TEST_F(Dispatcher, DownloadLeavesARunningEngineAlone) {
    start();
    testing::make_models_but_license(*host->data_ / "models" / "zorvik");
    test_support::http_server server([](const httplib::Request &, httplib::Response & res) {
        res.set_content(std::string(model_catalogue[0].file_size, 'L'), "text/plain");
    });
    shell.state.get()->model_origin = server.origin();
    // Collects the payloads of all model:done events so far. Their number tells the second round's
    // event from the first's, which stays in the log.
    const auto dones                = [this] {
        std::vector<std::string> payloads;
        for (const auto & e : host->events()) {
            if (e.name == "model:done") {
                payloads.push_back(e.json);
            }
        }
        return payloads;
    };
    std::size_t round = 0;
    for (const char * engine_state : {"ready", "working"}) {
        SCOPED_TRACE(engine_state);
        ++round;
        {
            // Sets the state a running engine would report. The download's task reads it when the
            // files are complete, so it must be in place before the command.
            std::lock_guard lock(shell.state.get()->status->mutex);
            shell.state.get()->status->status.state = engine_state;
        }
        // The first round left the licence on disk; removing it gives each round something to
        // fetch.
        std::filesystem::remove(*host->data_ / "models" / "zorvik" / "LICENSE");
        EXPECT_EQ(invoke("download_model").text, "null");
        while (dones().size() < round) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(dones().back(), R"({"engineReloaded":false})");
        EXPECT_NE(invoke("open_image", R"({"path":"p"})").text, "");
        EXPECT_TRUE(std::holds_alternative<worker::Request::Open>(next_request().value)) << "no reload came first";
    }
}

TEST_F(Dispatcher, OneDownloadAtATimeAndCancel) {
    start();
    usage->take();
    testing::make_models_but_license(*host->data_ / "models" / "zorvik");
    // Sends 4 bytes every 20 ms. The 7353 bytes would need about 1839 writes, some 37 seconds, so
    // the download is still running when the second call and the cancel arrive. Returning false
    // once the server is stopping lets it end without sending the rest.
    test_support::http_server server([&server](const httplib::Request &, httplib::Response & res) {
        res.set_content_provider(model_catalogue[0].file_size, "text/plain",
                                 [&server](size_t, size_t, httplib::DataSink & sink) {
                                     sink.write("LLLL", 4);
                                     std::this_thread::sleep_for(20ms);
                                     return !server.stopping();
                                 });
    });
    shell.state.get()->model_origin = server.origin();

    EXPECT_EQ(invoke("cancel_download").text, "null");  // nothing running: no effect
    EXPECT_EQ(invoke("download_model").text, "null");
    EXPECT_EQ(invoke("download_model").text, "a download is already in progress");
    // The refused second call is not counted, because the slot is checked before the usage event.
    EXPECT_EQ(usage->take(), std::vector<std::string>{"model_download"});
    EXPECT_EQ(invoke("cancel_download").text, "null");
    EXPECT_EQ(host->wait_for("model:error"), R"({"message":"download cancelled"})");

    // The slot was emptied before the event: a new download may start.
    EXPECT_EQ(invoke("download_model").text, "null");
    EXPECT_EQ(invoke("cancel_download").text, "null");
    // The first cancelled download's event stays in the log, so the test waits until there are two
    // equal ones.
    while (std::ranges::count(host->events(),
                              test_support::recorded_event{"model:error", R"({"message":"download cancelled"})"}) < 2) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(std::ranges::count_if(host->events(), [](const auto & e) { return e.name == "model:error"; }), 2);
}

// Ways a background thread's body can end early, each with the message its waiting party should get.
[[noreturn]] void fatal_inside_noexcept() noexcept {
    // An exception cannot leave a noexcept function without ending the program, so fatal() cannot
    // unwind this thread to its top. The message still has to reach whoever waits for the thread.
    support::fatal("broken below a noexcept frame");
}
// end is a plain function pointer, so lambdas without captures fit and a test can keep it in a
// std::atomic.
struct early_end {
    const char * name;
    void (*end)();
    std::string message;
};
// Running out of memory has its own short text, other exceptions get a prefix before their what(),
// and fatal() passes its message on unchanged.
const early_end early_ends[] = {
    {"out of memory", [] { throw std::bad_alloc(); }, "out of memory"},
    {"another exception", [] { throw std::runtime_error("no more"); }, "uncaught exception: no more"},
    {"fatal()", [] { support::fatal("broken"); }, "broken"},
    // Last: the thread keeps its frames for good, this hook among them.
    {"fatal() parked at a noexcept frame", &fatal_inside_noexcept, "broken below a noexcept frame"},
};

// A download whose thread ends early still reports model:error and frees the slot: the next one is not refused.
TEST_F(Dispatcher, DownloadThatEndsEarlyReportsAndFreesTheSlot) {
    start();
    const auto folder = *host->data_ / "models" / "zorvik";
    testing::make_models_but_license(folder);
    write_text(folder / "LICENSE", std::string(model_catalogue[0].file_size, 'L'));  // nothing to fetch
    // The run's one progress event (all files present) ends it, once per arming.
    std::atomic<void (*)()> armed{nullptr};
    // emit calls this on the download's thread, inside the task, so end() strikes in the middle of
    // a run. The exchange disarms the hook before end() is called, so the next download passes the
    // same event unharmed.
    host->before_emit_ = [&armed](std::string_view event) {
        if (event == "model:progress") {
            if (void (*end)() = armed.exchange(nullptr)) {
                end();
            }
        }
    };
    const auto count = [this](std::string_view name) {
        return std::ranges::count_if(host->events(), [name](const auto & e) { return e.name == name; });
    };
    const auto wait_for_count = [&](std::string_view name, std::ptrdiff_t n) {
        while (count(name) < n) {
            std::this_thread::sleep_for(10ms);
        }
    };
    std::ptrdiff_t round = 0;
    for (const early_end & c : early_ends) {
        SCOPED_TRACE(c.name);
        ++round;
        armed = c.end;
        // The command itself succeeds: it answers as soon as the thread has started, and the early
        // end is reported only by the event.
        EXPECT_EQ(invoke("download_model").text, "null");
        wait_for_count("model:error", round);
        const test_support::recorded_event last = host->events().back();
        EXPECT_EQ(last.name, "model:error");
        EXPECT_EQ(last.json, model_error_json(c.message));

        // The slot is emptied before model:error is sent, so a download may be started as soon as
        // the event is seen.
        EXPECT_EQ(invoke("download_model").text, "null") << "the slot was freed";
        // The engine still counts as loading, so this download queues a reload. It is taken out
        // here, so that the next round's next_as finds its own. Waiting for model:done also makes
        // sure the slot is free again before the next round.
        wait_for_count("model:done", round);
        (void)next_as<worker::Request::Reload>();
    }
    // The early end and the good run after it share a log, so a second report for one failure
    // would show here.
    EXPECT_EQ(count("model:error"), round) << "each early end reported once";
}

// The update check's thread ends early: its reply is still settled, with the reason.
TEST(BackgroundTask, TheReplyIsSettledHoweverTheThreadEnds) {
    for (const early_end & c : early_ends) {
        SCOPED_TRACE(c.name);
        std::promise<std::pair<bool, std::string>> answered;
        const command_reply                        reply(
            [&answered](bool ok, std::string text) { answered.set_value({ok, std::move(text)}); });
        // The thread works on a copy of the reply while the loop's own copy stays alive. The rule
        // for dropped replies therefore cannot supply the answer: it has to come from the failure
        // handler.
        ASSERT_TRUE(support::spawn_detached("task", 0, [reply, end = c.end] {
            run_background_task([end] { end(); },
                                [&reply](std::string_view message) { reply.reject(std::string(message)); });
        }));
        EXPECT_EQ(answered.get_future().get(), std::make_pair(false, c.message));
    }
}

// A reply whose last copy goes unanswered rejects the call; one answered before stays as it was.
TEST(CommandReply, DroppedUnansweredRejects) {
    // ok starts as true, so a false seen later must have come from a completion.
    struct outcome {
        int         calls = 0;
        bool        ok    = true;
        std::string text;
    };
    // The callback keeps a reference to the outcome, so the outcome must outlive every copy of the
    // reply; the tests below declare it outside the reply's block.
    const auto make = [](outcome & seen) {
        return command_reply([&seen](bool ok, std::string text) {
            ++seen.calls;
            seen.ok   = ok;
            seen.text = std::move(text);
        });
    };
    outcome dropped;
    {
        // The only copy goes at the end of this block, and the shared state's destructor then
        // rejects the call.
        const command_reply reply = make(dropped);
    }
    EXPECT_EQ(dropped.calls, 1);
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.text, "command ended without a reply");

    outcome answered;
    {
        const command_reply reply = make(answered);
        // Both handles share one state. Resolving through the copy empties the stored completion,
        // so the destructor finds nothing left to answer and the count stays at 1.
        const command_reply copy  = reply;
        copy.resolve("1");
    }
    EXPECT_EQ(answered.calls, 1);
    EXPECT_TRUE(answered.ok);

    // Dropped by the unwinding of a fatal() on another thread: the fatal message is the answer.
    std::promise<std::pair<bool, std::string>> ended;
    const auto                                 on_thread = [&ended] {
        return command_reply([&ended](bool ok, std::string text) { ended.set_value({ok, std::move(text)}); });
    };
    // The reply is made in the capture, so the test keeps no copy and the last one goes with the
    // thread. A copy held here would keep the call unanswered, and the wait below would not end.
    ASSERT_TRUE(support::spawn_detached("dropper", 0, [reply = on_thread()] { support::fatal("dropped by fatal"); }));
    EXPECT_EQ(ended.get_future().get(), std::make_pair(false, std::string("dropped by fatal")));
}

}  // namespace
}  // namespace app::shell
