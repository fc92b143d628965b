#include "door/startup.h"

#include <string>

#include "comm/fossil_driver.h"
#include "comm/modem.h"
#include "comm/port.h"
#include "comm/timers.h"
#include "comm/uart_driver.h"
#include "door/command_line.h"
#include "door/screen_state.h"
#include "door/shutdown.h"
#include "runtime/console.h"
#include "runtime/crt.h"
#include "runtime/system.h"
#include "session/door_state.h"
#include "term/output.h"
#include "term/text_routines.h"

namespace door {

namespace {

constexpr size_t COLOUR_FIELD_CAPACITY = 10;
constexpr uint8_t FIRST_COM_PORT = 1;
constexpr uint8_t LAST_COM_PORT = 8;
constexpr uint8_t LOWEST_IRQ = 2;
constexpr uint8_t HIGHEST_IRQ = 15;
constexpr uint8_t FIFO_TRIGGER_LEVEL = 8;

// The status bar in grey and black on a monochrome screen.
constexpr uint8_t MONO_STATUS_BACKGROUND = 15;
constexpr uint8_t MONO_STATUS_TEXT = 0;
constexpr uint8_t MONO_STATUS_HIGHLIGHT = 0;

// The ANSI colour of an attribute as a complete sequence, closed with "m" so
// that the caller's terminal does not take the next character as part of it.
ShortString colourSequence(uint8_t attr) {
    return (term::attrToAnsi(attr) + 'm').substr(0, COLOUR_FIELD_CAPACITY);
}

void failOpen(uint16_t status) { fatalStartupError(PORT_OPEN_FAILED_TEXT, uint8_t(status & 0xFF)); }

// The node configuration's base address and IRQ replace the driver's
// defaults for the port. Only the lines a COM port can use are accepted;
// anything else would hook a system vector.
void applyComResources(uint8_t comIndex) {
    const session::NodeConfigRecord& cfg = session::doorState().nodeConfig;
    if (cfg.irqLine() == 0 || cfg.portBase() == 0) return;
    if (cfg.irqLine() < LOWEST_IRQ || cfg.irqLine() > HIGHEST_IRQ)
        failOpen(comm::ERROR_CLASS + comm::status::BAD_ARGUMENT);
    comm::asyncStatus() = 0;
    comm::setComResources(comIndex, cfg.portBase(), cfg.irqLine(),
                          comm::vectorForIrq(cfg.irqLine()));
    if (comm::asyncStatus() != 0) failOpen(comm::asyncStatus());
}

void selectDriver(bool fossil) {
    if (fossil) comm::selectFossilDriver();
    else comm::selectUartDriver();
    session::doorState().uartSelected = !fossil;
}

// The open line as the door runs it: both modem lines up, hardware flow
// control, the modem record for the hang-up, and DTR kept at the close.
void prepareLine(comm::PortHandle port) {
    session::DoorState& ds = session::doorState();
    if (!ds.uartSelected) comm::setPortOptions(port, comm::option::FOSSIL_DEFAULTS);
    comm::setDtr(port, true);
    comm::setRts(port, true);
    comm::setHardwareFlowOn(port, comm::DOOR_FLOW_OFF_LEVEL, comm::DOOR_FLOW_ON_LEVEL,
                            comm::DOOR_FLOW_OPTIONS);
    comm::initModem(ds.modem, port);
    // The board still needs the line after the door: closing must not drop DTR.
    if (comm::portOptionsSet(port, comm::option::DROP_DTR_ON_CLOSE))
        comm::clearPortOptions(port, comm::option::DROP_DTR_ON_CLOSE);
}

}  // namespace

// A UART whose FIFO the board left off gets it on, so that bursts at high
// rates do not overrun the receiver.
void prepareUart(uint8_t comIndex) {
    uint16_t base = comm::uartDriver().baseTable[comIndex];
    comm::classifyUart(base, comm::Probe::SKIP);
    if (!comm::fifoOn(base)) comm::setFifo(base, comm::Fifo::ON, FIFO_TRIGGER_LEVEL);
}

void fillDefaultColours() {
    session::NodeConfigRecord& cfg = session::doorState().nodeConfig;
    cfg.setColour1(colourSequence(runtime::LIGHT_GRAY).view());
    cfg.setColour2(colourSequence(runtime::LIGHT_BLUE).view());
    cfg.setColour3(colourSequence(runtime::WHITE).view());
    cfg.setColour4(colourSequence(runtime::BLUE).view());
    cfg.setSysopChatColour(colourSequence(runtime::YELLOW).view());
    cfg.setUserChatColour(colourSequence(runtime::LIGHT_CYAN).view());
}

void fatalStartupError(std::string_view text, uint8_t code) {
    runtime::consoleWrite("\r\n");
    runtime::consoleWriteLine(std::string(text) + char(BEL));
    runtime::consoleWriteLine("Error code: " + std::to_string(code));
    runtime::halt(code);
}

void openDoorPort() {
    session::DoorState& ds = session::doorState();
    const session::UserRecord& user = ds.userRecord;
    comm::PortHandle& port = term::outputState().port;
    port = nullptr;
    selectDriver(user.commDriver() == session::COMM_DRIVER_FOSSIL);
    // -C keeps carrier testing off even with a caller on the line.
    ds.checkCarrier = !ds.carrierCheckSwitchedOff;

    if (user.comPort() < FIRST_COM_PORT || user.comPort() > LAST_COM_PORT)
        failOpen(comm::ERROR_CLASS + comm::status::BAD_ARGUMENT);
    uint8_t comIndex = uint8_t(user.comPort() - 1);
    if (ds.uartSelected) {
        applyComResources(comIndex);
        prepareUart(comIndex);
    }

    comm::openPortKeep(port, comIndex, comm::DOOR_RING_SIZE, comm::DOOR_RING_SIZE);
    if (comm::asyncStatus() != 0 || port == nullptr) failOpen(comm::asyncStatus());
    if (ds.checkCarrier && !comm::carrierPresent(port))
        fatalStartupError(NO_CARRIER_TEXT, session::EXIT_NO_CARRIER);
    prepareLine(port);
}

void doorStartup() {
    installDoorExitProcedure();
    rememberScreenState();
    parseCommandLine();

    session::DoorState& ds = session::doorState();
    if (ds.monochrome) {
        term::OutputState& out = term::outputState();
        out.statusBackground = MONO_STATUS_BACKGROUND;
        out.statusTextColour = MONO_STATUS_TEXT;
        out.statusHighlightColour = MONO_STATUS_HIGHLIGHT;
    }
    if (!ds.doorFileFound || !ds.configLoaded) {
        ds.localOnly = true;
        ds.checkCarrier = false;
    }
    if (ds.localOnly)
        ds.checkCarrier = false;
    else
        openDoorPort();
    if (!ds.configLoaded) fillDefaultColours();
}

}  // namespace door
