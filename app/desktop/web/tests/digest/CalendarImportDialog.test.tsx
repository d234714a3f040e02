import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { CalendarImportDialog } from "../../src/digest/CalendarImportDialog";
import type { CloudCalendarEvent } from "../../src/digest/types";

const event = (id: string, over: Partial<CloudCalendarEvent> = {}): CloudCalendarEvent => ({
  id,
  title: `Event ${id}`,
  startAt: "2026-06-12T09:00:00Z",
  endAt: null,
  allDay: false,
  description: "",
  sourceIds: [],
  externalUid: `ics:${id}`,
  reminderAt: null,
  revision: 0,
  ...over,
});

function setup(existing: CloudCalendarEvent[] = []) {
  const saved: string[] = [];
  const props = {
    onClose: vi.fn(),
    onImported: vi.fn(),
    loadExisting: vi.fn(async () => existing),
    save: vi.fn(async (e: CloudCalendarEvent) => void saved.push(e.id)),
    read: vi.fn(async () => ({
      events: [event("a"), event("b", { allDay: true, startAt: "2026-06-13T00:00:00Z" })],
      warnings: ["Occurrences outside the selected date range were not imported."],
    })),
    fetchLink: vi.fn(async () => "BEGIN:VCALENDAR\nEND:VCALENDAR"),
    today: new Date(2026, 5, 10),
  };
  render(<CalendarImportDialog {...props} />);
  return { props, saved };
}

describe("CalendarImportDialog", () => {
  it("previews, imports the selected events and reports them", async () => {
    const { props, saved } = setup();
    expect(screen.getByRole("button", { name: "Preview events" })).toHaveProperty("disabled", true);
    expect((screen.getByLabelText("From") as HTMLInputElement).value).toBe("2026-06-10");
    expect((screen.getByLabelText("Before") as HTMLInputElement).value).toBe("2027-06-10");
    fireEvent.change(screen.getByLabelText("Paste calendar text"), { target: { value: "BEGIN:VCALENDAR" } });
    fireEvent.click(screen.getByRole("button", { name: "Preview events" }));
    await screen.findByRole("heading", { name: "Review import" });
    expect(props.read).toHaveBeenCalledWith("BEGIN:VCALENDAR", "2026-06-10", "2027-06-10");
    expect(screen.getByText("2 occurrences selected")).toBeTruthy();
    expect(screen.getByText("Occurrences outside the selected date range were not imported.")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: /Event b/ }));
    expect(screen.getByText("1 occurrences selected")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Import selected" }));
    await screen.findByRole("heading", { name: "Import complete" });
    expect(screen.getByText("1 event imported.")).toBeTruthy();
    expect(saved).toEqual(["a"]);
    expect(props.onImported).toHaveBeenCalledTimes(1);
  });

  it("leaves events already in the cloud calendar unselected and unselectable", async () => {
    setup([event("x", { externalUid: "ics:a" }), event("b")]);
    fireEvent.change(screen.getByLabelText("Paste calendar text"), { target: { value: "text" } });
    fireEvent.click(screen.getByRole("button", { name: "Preview events" }));
    await screen.findByText("0 occurrences selected");
    expect(screen.getByRole("checkbox", { name: /Event a/ })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Import selected" })).toHaveProperty("disabled", true);
  });

  it("shows a reading failure and fills the text from a link, emptying the link", async () => {
    const { props } = setup();
    props.read.mockRejectedValueOnce(new Error("Paste a complete VCALENDAR file."));
    fireEvent.change(screen.getByLabelText("Paste calendar text"), { target: { value: "x" } });
    fireEvent.click(screen.getByRole("button", { name: "Preview events" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Paste a complete VCALENDAR file.");
    fireEvent.change(screen.getByLabelText("HTTPS or webcal link"), { target: { value: "webcal://cal.test/a.ics" } });
    fireEvent.click(screen.getByRole("button", { name: "Load calendar text" }));
    await waitFor(() =>
      expect((screen.getByLabelText("Paste calendar text") as HTMLTextAreaElement).value).toBe(
        "BEGIN:VCALENDAR\nEND:VCALENDAR",
      ),
    );
    expect((screen.getByLabelText("HTTPS or webcal link") as HTMLInputElement).value).toBe("");
  });

  it("refuses a file above 1 MB", async () => {
    setup();
    const big = new File([new Uint8Array(1000001)], "big.ics", { type: "text/calendar" });
    fireEvent.change(screen.getByLabelText("Choose .ics file"), { target: { files: [big] } });
    expect((await screen.findByRole("alert")).textContent).toBe("Choose a file smaller than 1 MB.");
  });
});
