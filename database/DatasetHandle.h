// DatasetHandle: what a database manager needs of a dataset connected through it. The dataset
// layer implements it; the database layer never sees a dataset's own class.
#pragma once

namespace kelo {

class TKeloDatabase;

class DatasetHandle {
public:
    virtual bool Active() const = 0;
    // Makes the dataset inactive (closes it).
    virtual void CloseDataset() = 0;
    virtual bool ReadOnly() const = 0;
    virtual void SetReadOnly(bool value) = 0;
    virtual bool InMemory() const = 0;
    // The database component the dataset belongs to, or none.
    virtual TKeloDatabase* Database() const = 0;
    // Writes what the dataset's table holds in memory to its files (records, index positions).
    virtual void FlushToStore() = 0;

protected:
    ~DatasetHandle() = default;
};

}  // namespace kelo
