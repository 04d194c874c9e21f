// The group's callback objects fed directly with what a server may send, good and bad: a group
// on the DA 3.0 test double supplies real item handles, and a callback object of the test's own
// is bound to the group the way the group binds its own.
#include <objbase.h>

#include <cstring>

#include "ComClientSupport.h"
#include "com/ComGroup.h"
#include "toolkit/OPCResultTexts.h"
#include "toolkit/VelaExceptions.h"

namespace vela::com::testing {
namespace {

using namespace std::chrono_literals;

class Callbacks : public ComClientTest {
protected:
    void SetUp() override {
        ComClientTest::SetUp();
        Use("Vela.TestDouble.DA30");
        client->SetActive(true);
        // no data changes of the server's own: only those the test sends
        group = &Group("fed", false, 1000);
        a = group->OPCItems().AddItem("Plant.Tank1.Level");
        b = group->OPCItems().AddItem("Plant.Tank1.Name");
        c = group->OPCItems().AddItem("Plant.Tank1.Mode");
        auto* object = dynamic_cast<TVelaCOMGroup*>(group->ServerGroup()->GetObject());
        ASSERT_NE(object, nullptr);
        comGroup = object;
        callback = ComRef<TVelaDataCallback>(new TVelaDataCallback(comGroup->Link()));
        group->OnDatachange = [this](TVelaDAClient&, TVelaItemList& list) { lists.push_back(list.Count()); };
        client->OnWriteComplete = [this](TVelaDAClient&, TVelaItemList& list) {
            writeLists.push_back(list.Count());
            failedWrites = list.FTag;
        };
    }
    OPCHANDLE HandleOf(const TVelaItemPtr& item) const { return comGroup->ClientHandleOf(*item); }
    OPCHANDLE GroupHandle() const { return static_cast<OPCHANDLE>(comGroup->GId()); }

    TVelaGroup* group = nullptr;
    TVelaCOMGroup* comGroup = nullptr;
    TVelaItemPtr a, b, c;
    ComRef<TVelaDataCallback> callback;
    std::vector<size_t> lists, writeLists;
    int failedWrites = -1;
};

TEST_F(Callbacks, ADataChangeTakesValuesQualitiesTimesAndErrors) {
    OPCHANDLE handles[2] = {HandleOf(a), HandleOf(c)};
    ASSERT_NE(handles[0], 0u);
    VARIANT values[2];
    VariantInit(&values[0]);
    VariantInit(&values[1]);
    values[0].vt = VT_R8;
    values[0].dblVal = 3.5;
    values[1].vt = VT_UI1;
    values[1].bVal = 9;
    WORD qualities[2] = {0xC0, 0x40};
    FILETIME times[2] = {{0x12345678, 0x01D9AAAA}, {0, 0}};
    HRESULT errors[2] = {S_OK, static_cast<HRESULT>(0x0004000E)};
    a->FChangeCount = 2147483646;
    EXPECT_EQ(callback->OnDataChange(0, GroupHandle(), S_OK, S_OK, 2, handles, values, qualities, times, errors), S_OK);
    ASSERT_TRUE(Pump([&] { return !lists.empty(); }));
    EXPECT_EQ(lists, (std::vector<size_t>{2}));
    EXPECT_EQ(a->FValue, Variant(3.5));
    EXPECT_EQ(a->FQuality, 0xC0u);
    EXPECT_NE(a->FTimeStamp, 0);
    EXPECT_EQ(a->FChangeCount, 1);  // wraps after 2147483646
    EXPECT_EQ(c->FValue, Variant(uint8_t{9}));
    EXPECT_EQ(c->FQuality, 0x40u);
    EXPECT_EQ(c->FTimeStamp, 0);  // a file time of 0 is no time
    EXPECT_EQ(c->FLastError, 0x0004000E);

    // no entries: still a data change, with an empty list
    EXPECT_EQ(callback->OnDataChange(0, GroupHandle(), S_OK, S_OK, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    ASSERT_TRUE(Pump([&] { return lists.size() == 2; }));
    EXPECT_EQ(lists[1], 0u);
}

TEST_F(Callbacks, WhatDoesNotBelongToTheGroupIsDroppedAndLogged) {
    OPCHANDLE handles[2] = {HandleOf(a), 0xDEADBEEF};
    VARIANT values[2];
    VariantInit(&values[0]);
    VariantInit(&values[1]);
    values[0].vt = VT_I4;
    values[0].lVal = 77;
    WORD qualities[2] = {0xC0, 0xC0};
    FILETIME times[2] = {};
    HRESULT errors[2] = {};
    // another group's handle: nothing at all
    callback->OnDataChange(0, GroupHandle() ^ 0x5A5A0000u, S_OK, S_OK, 2, handles, values, qualities, times, errors);
    // arrays missing for the count, or a count no server can send: dropped whole
    callback->OnDataChange(0, GroupHandle(), S_OK, S_OK, 2, handles, nullptr, qualities, times, errors);
    callback->OnDataChange(0, GroupHandle(), S_OK, S_OK, 0xFFFFFFFF, handles, values, qualities, times, errors);
    callback->OnWriteComplete(0, GroupHandle(), S_OK, 3, handles, nullptr);
    PumpFor(200ms);
    EXPECT_TRUE(lists.empty());
    EXPECT_TRUE(writeLists.empty());
    EXPECT_EQ(logged, 3);
    EXPECT_TRUE(a->FValue.IsEmpty());
    // an unknown handle among good ones: the good entry counts, the unknown one is logged
    callback->OnDataChange(0, GroupHandle(), S_OK, S_OK, 2, handles, values, qualities, times, errors);
    ASSERT_TRUE(Pump([&] { return !lists.empty(); }));
    EXPECT_EQ(lists, (std::vector<size_t>{1}));
    EXPECT_EQ(a->FValue, Variant(int32_t{77}));
    EXPECT_EQ(logged, 4);
    EXPECT_NE(lastLog.find("never gave"), std::string::npos) << lastLog;
}

TEST_F(Callbacks, AWriteCompletionCountsEveryNonZeroResult) {
    OPCHANDLE handles[3] = {HandleOf(a), HandleOf(b), HandleOf(c)};
    HRESULT errors[3] = {S_OK, static_cast<HRESULT>(0x0004000E), static_cast<HRESULT>(0xC0040007)};
    a->FQuality = b->FQuality = c->FQuality = 0xC0;
    EXPECT_EQ(callback->OnWriteComplete(0, GroupHandle(), S_OK, 3, handles, errors), S_OK);
    ASSERT_TRUE(Pump([&] { return !writeLists.empty(); }));
    EXPECT_EQ(writeLists, (std::vector<size_t>{3}));
    EXPECT_EQ(failedWrites, 2);
    EXPECT_EQ(a->FQuality, 0xC0u);
    EXPECT_EQ(b->FQuality, 0u);
    EXPECT_EQ(c->FQuality, 0u);
    EXPECT_EQ(static_cast<uint32_t>(c->FLastError), 0xC0040007u);
}

// A DA 1.0 data stream in a memory block, as the platform hands it to the advise sink.
class StreamBlock {
public:
    explicit StreamBlock(const std::vector<uint8_t>& bytes) {
        memory_ = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        std::memcpy(GlobalLock(memory_), bytes.data(), bytes.size());
        GlobalUnlock(memory_);
    }
    ~StreamBlock() { GlobalFree(memory_); }
    void SendTo(IAdviseSink& sink, const wchar_t* formatName) {
        FORMATETC format{static_cast<CLIPFORMAT>(RegisterClipboardFormatW(formatName)), nullptr, DVASPECT_CONTENT, -1,
                         TYMED_HGLOBAL};
        STGMEDIUM medium{};
        medium.tymed = TYMED_HGLOBAL;
        medium.hGlobal = memory_;
        sink.OnDataChange(&format, &medium);
    }

private:
    HGLOBAL memory_;
};

TEST_F(Callbacks, TheDataStreamIsCheckedAgainstItsGroupAndItsBlock) {
    // a sink of the group's own kind, not advised anywhere
    ComRef<TVelaAdviseSink> sink = TVelaAdviseSink::Create(comGroup->Link(), nullptr);
    Da10Stream stream;
    stream.clientGroup = GroupHandle();
    const auto add = [&](const TVelaItemPtr& item, uint16_t quality, Variant value) {
        Da10StreamItem& entry = stream.items.emplace_back();
        entry.clientHandle = HandleOf(item);
        entry.quality = quality;
        entry.value = std::move(value);
    };
    add(a, 0xC0, Variant(8.5));
    add(b, 0xD8, Variant("South"));
    StreamBlock good(WriteDa10Stream(stream, false));
    good.SendTo(*sink.get(), L"OPCSTMFORMATDATA");
    ASSERT_TRUE(Pump([&] { return !lists.empty(); }));
    EXPECT_EQ(lists, (std::vector<size_t>{2}));
    EXPECT_EQ(a->FValue, Variant(8.5));
    EXPECT_EQ(b->FValue, Variant("South"));
    EXPECT_EQ(b->FQuality, 0xC0u);  // the stream's quality as good, uncertain or bad only
    EXPECT_EQ(a->FChangeCount, 1);

    // another group's stream, a block that lies about its size, a format nobody asked for
    stream.clientGroup = GroupHandle() + 1;
    StreamBlock other(WriteDa10Stream(stream, false));
    other.SendTo(*sink.get(), L"OPCSTMFORMATDATA");
    stream.clientGroup = GroupHandle();
    std::vector<uint8_t> lying = WriteDa10Stream(stream, true);
    lying[0] = 0xFF;
    lying[1] = 0xFF;
    StreamBlock bad(lying);
    bad.SendTo(*sink.get(), L"OPCSTMFORMATDATATIME");
    good.SendTo(*sink.get(), L"SomeOtherFormat");
    PumpFor(200ms);
    EXPECT_EQ(lists.size(), 1u);
    EXPECT_EQ(logged, 2) << lastLog;

    // write completions come in a format of their own
    Da10WriteStream done;
    done.clientGroup = GroupHandle();
    done.items = {{HandleOf(a), 0}, {HandleOf(c), static_cast<int32_t>(0xC0040007)}};
    StreamBlock completion(WriteDa10WriteStream(done));
    completion.SendTo(*sink.get(), L"OPCSTMFORMATWRITECOMPLETE");
    ASSERT_TRUE(Pump([&] { return !writeLists.empty(); }));
    EXPECT_EQ(writeLists, (std::vector<size_t>{2}));
    EXPECT_EQ(failedWrites, 1);
}

TEST_F(Callbacks, ACallbackAfterTheGroupIsGoneFindsNothing) {
    OPCHANDLE handles[1] = {HandleOf(a)};
    const OPCHANDLE gid = GroupHandle();
    client->OPCGroups().Remove(group);
    group = nullptr;
    VARIANT value;
    VariantInit(&value);
    WORD quality = 0xC0;
    FILETIME time{};
    HRESULT error = S_OK;
    EXPECT_EQ(callback->OnDataChange(0, gid, S_OK, S_OK, 1, handles, &value, &quality, &time, &error), S_OK);
    EXPECT_EQ(callback->OnCancelComplete(1, gid), S_OK);
    PumpFor(100ms);
    EXPECT_TRUE(lists.empty());
}

TEST_F(Callbacks, ItemsAlreadyOrNotOnTheServerAreRefusedBeforeAnyCall) {
    auto fresh = std::make_shared<TVelaItemData>();
    fresh->FItemID = "Plant.Tank2.Level";
    TVelaItemList two;
    two.Add(fresh);
    two.Add(a);  // has a server handle
    try {
        comGroup->AddItems(two, true);
        FAIL();
    } catch (const EOPCGroupException& e) {
        EXPECT_STREQ(e.what(), "Item Plant.Tank1.Level already exists on OPC server");
    }
    EXPECT_EQ(fresh->FServerHandle, -1);
    TVelaItemList notOnServer(fresh);
    try {
        comGroup->SetActiveState(notOnServer, false);
        FAIL();
    } catch (const EOPCGroupException& e) {
        EXPECT_STREQ(e.what(), "Item Plant.Tank2.Level not exists on OPC server");
    }
    // the server going away: handles are forgotten without a call
    TVelaItemList gone(c);
    EXPECT_FALSE(comGroup->RemoveItems(true, gone));
    EXPECT_EQ(c->FServerHandle, -1);
    TVelaItemList none;
    EXPECT_FALSE(comGroup->AddItems(none, true));
    EXPECT_FALSE(comGroup->RemoveItems(false, none));
}

TEST(ResultCheck, AFailureRaisesWithTheCodesNameAndText) {
    EXPECT_NO_THROW(OleCheck(S_OK));
    EXPECT_NO_THROW(OleCheck(S_FALSE));
    EXPECT_NO_THROW(OleCheck(static_cast<HRESULT>(0x0004000E)));
    try {
        OleCheck(static_cast<HRESULT>(0xC0040007));
        FAIL();
    } catch (const EOPCException& e) {
        EXPECT_EQ(std::string(e.what()), "E_UNKNOWNITEMNAME " + OPCResultText(static_cast<int32_t>(0xC0040007)).value());
    }
    // a code the toolkit does not know: the system's message
    try {
        OleCheck(E_OUTOFMEMORY);
        FAIL();
    } catch (const EOleSysError&) {
        FAIL() << "the system has a message for E_OUTOFMEMORY";
    } catch (const EOPCException& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    // neither: the COM error with its code
    try {
        OleCheck(static_cast<HRESULT>(0xA0BBCCDD));
        FAIL();
    } catch (const EOleSysError& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.Code()), 0xA0BBCCDDu);
    }
}

TEST(GlobalInterfaceTable, AHolderRegistersGivesAndRevokes) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComRef<IUnknown> object;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               object.put_void()),
              S_OK);
    TGIP holder(object.get(), IID_IUnknown);
    EXPECT_NE(holder.Cookie(), 0u);
    ComRef<IUnknown> back = holder.GetIntf<IUnknown>();
    EXPECT_EQ(back.get(), object.get());
    holder.RevokeIntf();
    EXPECT_EQ(holder.Cookie(), 0u);
    holder.RevokeIntf();  // nothing registered: nothing happens
}

}  // namespace
}  // namespace vela::com::testing
